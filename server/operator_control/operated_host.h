// What operator control asks of the host it runs in.
#pragma once

#include <optional>
#include <vector>

#include "platform/port/port_types.h"

namespace ostrel_host {

class operated_host {
public:
    virtual ~operated_host() = default;
    virtual std::vector<adapter_id> adapters() = 0;
    virtual std::vector<disk_info> disks(adapter_id adapter) = 0;
    // One command, waited for; throws std::runtime_error when the adapter is
    // unknown or no answer comes within the command's time-out.
    virtual scsi_result run(adapter_id adapter, const scsi_request& request) = 0;
    // SCSI SHUTDOWN to the adapter.
    virtual scsi_result shutdown(adapter_id adapter) = 0;
    // False when there is no such adapter.
    virtual bool remove(adapter_id adapter) = 0;
    // nullopt when the miniport declined the adapter.
    virtual std::optional<adapter_id> add() = 0;
};

}  // namespace ostrel_host
