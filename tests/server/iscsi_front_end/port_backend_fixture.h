// The backend on the real request path: a port host with the ostrel driver
// loaded and one adapter, the backend over it, and serving programs played by
// the test. Unloading at the end checks that no thread and no pool block of
// the driver is left.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/ostrel_driver.h"
#include "server/iscsi_front_end/iscsi_port_backend.h"
#include "platform/port/port_host.h"
#include "tests/server/iscsi_front_end/ram_disk_program.h"

namespace ostrel::iscsi::testing {

using namespace std::chrono_literals;

// Generous: a wait that runs out means a completion or a report was lost.
inline constexpr std::chrono::seconds port_wait_limit{20};

// Disk reports as they arrive.
class disk_log final : public disk_watcher {
public:
    struct entry {
        disk_address disk;
        bool arrived;
        bool operator==(const entry&) const = default;
    };

    void disk_arrived(disk_address disk) override { note({disk, true}); }
    void disk_departed(disk_address disk) override { note({disk, false}); }

    std::vector<entry> entries() {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // Waits until the log holds more than `seen` entries.
    bool wait_beyond(std::size_t seen, std::chrono::milliseconds limit = port_wait_limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return entries_.size() > seen; });
    }
    bool wait_for(entry e, std::chrono::milliseconds limit = port_wait_limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return std::find(entries_.begin(), entries_.end(), e) != entries_.end(); });
    }

private:
    void note(entry e) {
        {
            std::lock_guard lock(mutex_);
            entries_.push_back(e);
        }
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<entry> entries_;
};

// What one submitted command came back with, and how often.
struct command_outcome {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    scsi_result result;

    static scsi_done recorder(const std::shared_ptr<command_outcome>& outcome) {
        return [outcome](scsi_result r) {
            {
                std::lock_guard lock(outcome->mutex);
                ++outcome->calls;
                outcome->result = std::move(r);
            }
            outcome->changed.notify_all();
        };
    }
    // The result once it has come; nullptr if it did not within the limit.
    const scsi_result* wait(std::chrono::milliseconds limit = port_wait_limit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return calls > 0; }) ? &result : nullptr;
    }
    int call_count() {
        std::lock_guard lock(mutex);
        return calls;
    }
};

class port_backend_test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(host.load(DriverEntry), STATUS_SUCCESS);
        auto added = host.add_adapter();
        ASSERT_TRUE(added.has_value()) << "HwFindAdapter declined the adapter";
        adapter = *added;
        backend = std::make_unique<ostrel::server::iscsi_front_end::iscsi_port_backend>(host);
        // The port's own reports, for the waits of the tests; the backend's
        // one watcher is the test's (or the front end's).
        scan_observer = host.add_disk_observer([this](const ostrel::port::disk_event& e) {
            if (e.disk.address.lun != 0) return;
            disk_address disk{static_cast<std::uint16_t>(e.disk.adapter), e.disk.address.target};
            e.arrived ? scans.disk_arrived(disk) : scans.disk_departed(disk);
        });
    }
    void TearDown() override {
        if (backend) backend->watch(nullptr);
        host.remove_disk_observer(scan_observer);
        programs.clear();  // their handles close before the driver unloads
        backend.reset();
        host.unload();
    }

    // A program that has attached, and the disk it serves once the rescan
    // has found it.
    struct attached {
        ram_disk_program* program = nullptr;
        disk_address disk;
    };
    attached attach_program() {
        const std::size_t seen = scans.entries().size();
        programs.push_back(std::make_unique<ram_disk_program>(host, adapter));
        attached a{programs.back().get(), {}};
        EXPECT_EQ(a.program->attach_status(), STATUS_SUCCESS);
        if (!scans.wait_beyond(seen)) {
            ADD_FAILURE() << "the disk of an attached program was never reported";
            return a;
        }
        auto entry = scans.entries()[seen];
        EXPECT_TRUE(entry.arrived);
        a.disk = entry.disk;
        // Scans asked for before this one are over too, so the commands the
        // program sees from now on are the test's own.
        EXPECT_TRUE(host.wait_rescan(adapter, host.request_rescan(adapter), port_wait_limit));
        return a;
    }

    std::shared_ptr<command_outcome> submit(scsi_request request) {
        auto outcome = std::make_shared<command_outcome>();
        backend->submit(std::move(request), command_outcome::recorder(outcome));
        return outcome;
    }
    scsi_result run(scsi_request request) {
        auto outcome = submit(std::move(request));
        const scsi_result* r = outcome->wait();
        if (!r) {
            ADD_FAILURE() << "a command was never completed";
            return {};
        }
        return *r;
    }

    ostrel::port::port_host host{};
    ostrel::port::adapter_id adapter = 0;
    disk_log scans;  // what the port's scans found, LUN 0 only
    int scan_observer = 0;
    std::unique_ptr<ostrel::server::iscsi_front_end::iscsi_port_backend> backend;
    std::vector<std::unique_ptr<ram_disk_program>> programs;
};

}  // namespace ostrel::iscsi::testing
