// The session fuzzer's backend: the tests' RAM disks, with holds, task
// management and a vanishing disk, wrapped so that it counts every command
// the session submits and every completion it delivers, and can answer the
// next commands with a CHECK CONDITION of its own.
#pragma once

#include <atomic>
#include <cstdint>

#include "iscsi/iscsi_backend.h"
#include "iscsi/scsi_codes.h"
#include "tests/iscsi/ram_disk_backend.h"

namespace ostrel::fuzz::testing {

// Written in the terms of the iSCSI library they drive.
using namespace ostrel::iscsi;

class counting_backend final : public iscsi_backend {
public:
    iscsi::testing::ram_disk_backend disks;
    std::atomic<unsigned> check_conditions_to_give{0};
    std::atomic<std::uint64_t> submitted{0};
    std::atomic<std::uint64_t> completed{0};
    std::atomic<std::uint64_t> completed_twice{0};

    std::vector<disk_address> present_disks() override { return disks.present_disks(); }
    void watch(disk_watcher* watcher) override { disks.watch(watcher); }

    void submit(scsi_request request, scsi_done done) override {
        ++submitted;
        auto once = std::make_shared<std::atomic<bool>>(false);
        auto counted = [this, once, done = std::move(done)](scsi_result r) {
            if (once->exchange(true)) ++completed_twice;
            ++completed;
            done(std::move(r));
        };
        if (take_check_condition()) {
            scsi_result r;
            r.srb_status = static_cast<std::uint8_t>(srb_status::error) | srb_status_autosense_valid;
            r.scsi_status = static_cast<std::uint8_t>(scsi_status::check_condition);
            // MEDIUM ERROR, UNRECOVERED READ ERROR: any sense a disk may give.
            r.sense = {0x70, 0, 0x03, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x11, 0x00, 0, 0, 0, 0};
            r.sense.resize(std::min<std::size_t>(r.sense.size(), request.sense_length));
            r.residual = request.data_in_length;
            counted(std::move(r));
            return;
        }
        disks.submit(std::move(request), std::move(counted));
    }

    void manage_task(task_management_request request, task_management_done done) override {
        disks.manage_task(std::move(request), std::move(done));
    }

private:
    bool take_check_condition() {
        unsigned n = check_conditions_to_give.load();
        while (n > 0)
            if (check_conditions_to_give.compare_exchange_weak(n, n - 1)) return true;
        return false;
    }
};

}  // namespace ostrel::fuzz::testing
