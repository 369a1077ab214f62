// What operator control asks of the host it runs in.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/port/port_types.h"
#include "server/disk_stats/disk_stats_table.h"

namespace ostrel::server::operator_control {

// A present disk as `ctl list` shows it.
struct disk_description {
    port::disk_info disk;
    std::optional<std::uint64_t> blocks;  // READ CAPACITY's answer, when the disk gave one
    std::optional<std::uint32_t> block_size;
    std::optional<std::string> iscsi_name;  // with the iSCSI front end
    unsigned iscsi_sessions = 0;
};

struct adapter_description {
    port::adapter_id adapter = 0;
    std::vector<pid_t> program_pids;  // the serving programs connected to it
    std::vector<disk_description> disks;
};

class operated_host {
public:
    virtual ~operated_host() = default;
    virtual std::vector<port::adapter_id> adapters() = 0;
    virtual std::vector<port::disk_info> disks(port::adapter_id adapter) = 0;
    // One command, waited for; throws std::runtime_error when the adapter is
    // unknown or no answer comes within the command's time-out.
    virtual port::scsi_result run(port::adapter_id adapter, const port::scsi_request& request) = 0;
    // SCSI SHUTDOWN to the adapter.
    virtual port::scsi_result shutdown(port::adapter_id adapter) = 0;
    // False when there is no such adapter.
    virtual bool remove(port::adapter_id adapter) = 0;
    // nullopt when the miniport declined the adapter.
    virtual std::optional<port::adapter_id> add() = 0;
    // Every adapter with its programs and present disks.
    virtual std::vector<adapter_description> describe() = 0;
    // The counters of the disks commands were sent to (see disk_stats_table::rows).
    virtual std::vector<disk_stats::disk_stats_row> stats(std::optional<port::adapter_id> adapter, std::optional<unsigned> target) = 0;
};

}  // namespace ostrel::server::operator_control
