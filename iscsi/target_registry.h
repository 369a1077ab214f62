// The targets the front end presents: one per present disk, named
// <base>:a<ADAPTER>.t<TARGET>, and the sessions logged in to each.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "iscsi/iscsi_backend.h"

namespace ostrel::iscsi {

class session;

// Which session a new login would reinstate (RFC 7143 6.3.5): same
// initiator, same ISID, same target.
struct session_identity {
    std::string initiator_name;
    std::string isid;  // the six bytes
    auto operator<=>(const session_identity&) const = default;
};

class target_registry {
public:
    explicit target_registry(std::string base_name);

    std::string name_of(disk_address disk) const;

    // Present disks only; names compare without regard to case, as iSCSI
    // names are case-insensitive (RFC 3722).
    std::optional<disk_address> find(const std::string& name) const;
    std::vector<disk_address> present() const;
    bool is_present(disk_address disk) const;

    void add(disk_address disk);
    // Returns the sessions of the disk, to be told it is gone.
    std::vector<std::shared_ptr<session>> remove(disk_address disk);

    // Records a session in full feature phase. Returns false when the disk
    // is gone; otherwise fills `replaced` with a session of the same
    // identity, to be closed.
    bool attach(disk_address disk, const session_identity& identity, const std::shared_ptr<session>& s,
                std::shared_ptr<session>& replaced);
    void detach(disk_address disk, const session* s);
    std::vector<std::shared_ptr<session>> sessions_of(disk_address disk) const;

private:
    struct attached {
        session_identity identity;
        std::weak_ptr<session> owner;
        const session* key;
    };
    struct target {
        bool present = false;
        std::vector<attached> sessions;
    };

    std::string base_name_;
    mutable std::mutex mutex_;
    std::map<disk_address, target> targets_;
};

}  // namespace ostrel::iscsi
