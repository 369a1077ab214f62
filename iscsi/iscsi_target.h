// The iSCSI target front end: listens on loopback (by default) and presents
// every disk of an iscsi_backend as a target <base>:a<ADAPTER>.t<TARGET> with
// LUN 0. One listener thread, one thread where connections wait for their
// first PDU, one worker thread per connection from then on.
#pragma once

#include <memory>
#include <string>

#include "iscsi/iscsi_backend.h"
#include "iscsi/portal_address.h"
#include "iscsi/target_options.h"

namespace ostrel::iscsi {

class iscsi_target {
public:
    iscsi_target(iscsi_backend& backend, target_options options);
    ~iscsi_target();  // stops

    iscsi_target(const iscsi_target&) = delete;
    iscsi_target& operator=(const iscsi_target&) = delete;

    // Binds, listens and starts serving; throws std::system_error when the
    // address cannot be bound.
    void start();
    // Closes every session and the listener, and waits for their threads.
    void stop();

    // The address actually bound (the port is known here when 0 was asked).
    portal_address bound_address() const;
    std::string target_name(disk_address disk) const;
    // The sessions in full feature phase on the disk now.
    unsigned session_count(disk_address disk) const;

    class implementation;

private:
    std::unique_ptr<implementation> impl_;
};

}  // namespace ostrel::iscsi
