// What the iSCSI front end needs from the port: a way to run a CDB on a disk,
// to run a task-management function, and to know which disks are present.
//
// The port host implements this over its in-process request path; tests
// implement it with a RAM disk. Every call may come from any of the front
// end's threads at once.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <vector>

namespace ostrel::iscsi {

// One disk of the port: an adapter (device node) and a target id on it.
// Path id is always 0; the LUN travels with each request.
struct disk_address {
    std::uint16_t adapter = 0;
    std::uint8_t target = 0;
    auto operator<=>(const disk_address&) const = default;
};

// How the port should queue a command (SRB QueueAction).
enum class queue_action : std::uint8_t { simple, ordered, head_of_queue };

struct scsi_request {
    disk_address disk;
    std::uint16_t lun = 0;
    // Names this command for a later abort; unique among the front end's
    // commands in flight.
    std::uint64_t tag = 0;
    queue_action queueing = queue_action::simple;
    std::vector<std::uint8_t> cdb;       // 6 to 260 bytes
    std::vector<std::uint8_t> data_out;  // empty unless the command writes
    std::uint32_t data_in_length = 0;    // 0 unless the command reads
    std::uint8_t sense_length = 0;       // room for sense data
};

struct scsi_result {
    std::uint8_t srb_status = 0;   // SrbStatus, flag bits included
    std::uint8_t scsi_status = 0;  // ScsiStatus
    std::vector<std::uint8_t> sense;
    std::vector<std::uint8_t> data_in;  // what was transferred, at most data_in_length
    // Bytes of the expected transfer that were not transferred; with
    // overflow set, bytes the device had beyond the expected transfer.
    std::uint32_t residual = 0;
    bool overflow = false;
};

struct task_management_request {
    disk_address disk;
    std::uint16_t lun = 0;
    std::uint8_t srb_function = 0;  // SRB_FUNCTION_ABORT_COMMAND, _RESET_LOGICAL_UNIT, _RESET_DEVICE
    std::uint64_t task_tag = 0;     // the command to abort, for ABORT_COMMAND
};

using scsi_done = std::function<void(scsi_result)>;
using task_management_done = std::function<void(std::uint8_t srb_status)>;

class disk_watcher {
public:
    virtual void disk_arrived(disk_address disk) = 0;
    virtual void disk_departed(disk_address disk) = 0;

protected:
    ~disk_watcher() = default;
};

class iscsi_backend {
public:
    virtual ~iscsi_backend() = default;

    // The disks present now.
    virtual std::vector<disk_address> present_disks() = 0;

    // Starts (watcher) or stops (nullptr) the arrival and departure reports.
    // After watch(nullptr) returns, the old watcher is not called again.
    virtual void watch(disk_watcher* watcher) = 0;

    // Runs one command. done is called exactly once, on any thread, possibly
    // before submit returns; every submitted command is completed, also when
    // its disk goes away (then with SRB_STATUS_NO_DEVICE).
    virtual void submit(scsi_request request, scsi_done done) = 0;

    // Runs one task-management function; done receives its SrbStatus. It is
    // called exactly once, on any thread, possibly before the call returns.
    virtual void manage_task(task_management_request request, task_management_done done) = 0;
};

}  // namespace ostrel::iscsi
