// The iSCSI front end's backend over the port host: its commands become
// request blocks on the real request path, its task-management functions
// request blocks of those functions, and its disks the units that the port's
// bus scans find at LUN 0 (an adapter and a target id: a disk appears after
// the rescan that follows a program's attach and goes when it detaches).
//
// Every submitted command is completed exactly once: by the miniport (which
// ends a departed client's commands with SRB_STATUS_NO_DEVICE), by the port
// (which refuses commands to an adapter that is being removed), or here when
// the port cannot take it at all.
#pragma once

#include <mutex>
#include <optional>

#include "iscsi/iscsi_backend.h"
#include "platform/port/port_host.h"

namespace ostrel::server::iscsi_front_end {

class iscsi_port_backend final : public ostrel::iscsi::iscsi_backend {
public:
    explicit iscsi_port_backend(port::port_host& host);
    ~iscsi_port_backend() override;  // stops the reports
    iscsi_port_backend(const iscsi_port_backend&) = delete;
    iscsi_port_backend& operator=(const iscsi_port_backend&) = delete;

    std::vector<ostrel::iscsi::disk_address> present_disks() override;
    // The watcher is called on the port's scanning thread.
    void watch(ostrel::iscsi::disk_watcher* watcher) override;
    // done may run on the submitting thread (a command the miniport or the
    // port ends at once) or on a driver thread with its locks held.
    void submit(ostrel::iscsi::scsi_request request, ostrel::iscsi::scsi_done done) override;
    void manage_task(ostrel::iscsi::task_management_request request, ostrel::iscsi::task_management_done done) override;

private:
    // Why the port would not take a request: its adapter is gone, or the
    // request is one the port cannot build.
    std::uint8_t refusal_status(port::adapter_id adapter) const;

    port::port_host& host_;
    std::mutex watch_mutex_;
    std::optional<int> observer_;
};

}  // namespace ostrel::server::iscsi_front_end
