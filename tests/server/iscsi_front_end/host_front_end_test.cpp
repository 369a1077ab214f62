// The iSCSI front end as ostrel-host plugs it in (front_end_kind), on a
// host_service in the test's process with the test playing the serving
// program.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "server/iscsi_front_end/iscsi_front_end.h"
#include "tests/server/iscsi_front_end/ram_disk_program.h"

namespace ostrel::iscsi::testing {
namespace {

using namespace std::chrono_literals;

class HostFrontEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/ostrel-front-end-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        device_dir = folder;
        ostrel::server::service_settings settings;
        settings.device_dir = device_dir;
        service = std::make_unique<ostrel::server::host_service>(settings);
        service->start();
        adapter = service->port().adapters().at(0);
    }
    void TearDown() override {
        service.reset();
        std::filesystem::remove_all(device_dir);
    }

    // The front end as `--iscsi 127.0.0.1:0` configures it.
    std::unique_ptr<ostrel::server::front_end> make_front_end() {
        ostrel::server::front_end_kind kind = ostrel::server::iscsi_front_end::iscsi_front_end_kind();
        auto taken = ostrel::server::take_option(kind.options, "--iscsi", "127.0.0.1:0");
        EXPECT_EQ(taken.use, ostrel::server::option_taken::taken);
        return kind.make(*service);
    }

    std::string device_dir;
    std::unique_ptr<ostrel::server::host_service> service;
    ostrel::port::adapter_id adapter = 0;
};

// A disk that arrives while the front end stops: its report may already be
// on its way (the port's scan runs the observers one after another) when the
// target lets go of its backend's reports. Stopping waits for the report,
// which still finds the target's watcher.
TEST_F(HostFrontEndTest, StoppingWhileADiskArrivesWaitsForItsReport) {
    std::mutex mutex;
    std::condition_variable changed;
    bool arrival_seen = false, go_on = false;
    // Registered before the front end's: it runs first and holds the report.
    const int held = service->port().add_disk_observer([&](const ostrel::port::disk_event& event) {
        if (!event.arrived) return;
        std::unique_lock lock(mutex);
        arrival_seen = true;
        changed.notify_all();
        changed.wait(lock, [&] { return go_on; });
    });

    auto front = make_front_end();
    ASSERT_TRUE(front);
    ::testing::internal::CaptureStdout();
    front->start();
    auto program = std::make_unique<ram_disk_program>(service->port(), adapter);
    ASSERT_EQ(program->attach_status(), STATUS_SUCCESS);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return arrival_seen; })) << "no arrival reported";
    }
    // Let the report go on once stop() is under way (it then waits for it).
    std::thread release([&] {
        std::this_thread::sleep_for(200ms);
        std::lock_guard lock(mutex);
        go_on = true;
        changed.notify_all();
    });
    front->stop();
    release.join();
    front.reset();
    const std::string said = ::testing::internal::GetCapturedStdout();
    // The held report reached the target, which announced the disk.
    EXPECT_NE(said.find("iSCSI target iqn.2026-12.local.ostrel:a0.t0 on 127.0.0.1:"), std::string::npos) << said;

    service->port().remove_disk_observer(held);
    program.reset();
}

}  // namespace
}  // namespace ostrel::iscsi::testing
