#include "server/iscsi_front_end/iscsi_port_backend.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>

#include "server/iscsi_front_end/request_mapping.h"

namespace ostrel::server::iscsi_front_end {
namespace {

namespace front = ostrel::iscsi;

// The front end's callback, called once whichever way the command ends.
template <class Done, class Result>
class once {
public:
    explicit once(Done done) : done_(std::move(done)) {}
    void operator()(Result result) {
        if (!called_.exchange(true, std::memory_order_acq_rel)) done_(std::move(result));
    }

private:
    Done done_;
    std::atomic<bool> called_{false};
};

using command_once = once<front::scsi_done, front::scsi_result>;
using task_once = once<front::task_management_done, std::uint8_t>;

// The front end's disks are the units at LUN 0.
std::optional<front::disk_address> disk_of(const port::disk_info& unit) {
    if (unit.address.lun != 0 || unit.adapter > UINT16_MAX) return std::nullopt;
    return front::disk_address{static_cast<std::uint16_t>(unit.adapter), unit.address.target};
}

}  // namespace

iscsi_port_backend::iscsi_port_backend(port::port_host& host) : host_(host) {}

iscsi_port_backend::~iscsi_port_backend() {
    watch(nullptr);
}

std::vector<front::disk_address> iscsi_port_backend::present_disks() {
    std::vector<front::disk_address> disks;
    for (port::adapter_id adapter : host_.adapters()) {
        std::vector<port::disk_info> units;
        try {
            units = host_.disks(adapter);
        } catch (const std::invalid_argument&) {
            continue;  // removed since it was listed
        }
        for (const auto& unit : units)
            if (auto disk = disk_of(unit)) disks.push_back(*disk);
    }
    return disks;
}

void iscsi_port_backend::watch(front::disk_watcher* watcher) {
    std::lock_guard lock(watch_mutex_);
    // The port runs observers under its own lock, so once this returns no
    // report is under way to the old watcher.
    if (observer_) host_.remove_disk_observer(*observer_);
    observer_.reset();
    if (!watcher) return;
    observer_ = host_.add_disk_observer([watcher](const port::disk_event& event) {
        auto disk = disk_of(event.disk);
        if (!disk) return;
        if (event.arrived)
            watcher->disk_arrived(*disk);
        else
            watcher->disk_departed(*disk);
    });
}

std::uint8_t iscsi_port_backend::refusal_status(port::adapter_id adapter) const {
    auto adapters = host_.adapters();
    bool present = std::find(adapters.begin(), adapters.end(), adapter) != adapters.end();
    return present ? SRB_STATUS_INVALID_REQUEST : SRB_STATUS_NO_DEVICE;
}

void iscsi_port_backend::submit(front::scsi_request request, front::scsi_done done) {
    auto finish = std::make_shared<command_once>(std::move(done));
    const auto requested =
        request.data_in_length ? request.data_in_length : static_cast<std::uint32_t>(request.data_out.size());
    auto address = port_address(request.disk, request.lun);
    if (!address) return (*finish)(port_refusal(SRB_STATUS_INVALID_LUN, requested));
    const port::adapter_id adapter = request.disk.adapter;
    try {
        host_.submit(adapter, to_port_request(std::move(request), *address),
                     [finish, requested](const port::scsi_result& result) {
                         (*finish)(from_port_result(result, requested));
                     });
    } catch (const std::invalid_argument&) {
        // The port threw before it took the command: no completion will come.
        (*finish)(port_refusal(refusal_status(adapter), requested));
    }
}

void iscsi_port_backend::manage_task(front::task_management_request request, front::task_management_done done) {
    auto finish = std::make_shared<task_once>(std::move(done));
    auto address = port_address(request.disk, request.lun);
    if (!address) return (*finish)(SRB_STATUS_INVALID_LUN);
    const port::adapter_id adapter = request.disk.adapter;
    try {
        host_.submit(adapter, to_port_function(request, *address),
                     [finish](const port::scsi_result& result) { (*finish)(result.srb_status); });
    } catch (const std::invalid_argument&) {
        (*finish)(refusal_status(adapter));
    }
}

}  // namespace ostrel::server::iscsi_front_end
