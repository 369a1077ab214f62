// The engine on the real channel, the driver and the port host in this
// process: an error kept from a completion routine ends serving on an idle
// disk, and the fetch that waited gives its buffers up only once the driver
// has let go of them.
#include <gtest/gtest.h>

#include <future>

#include "channel/ostrel_adapter.h"
#include "engine/vdisk.h"
#include "platform/user/fault_injection.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/served_host.h"
#include "tests/engine/leak_scope.h"

namespace {

using e2e::block_size;

TEST(kept_error, AFailedCompleteInsideAnIdleFetchEndsServingAtOnce) {
    if (!fault::supported()) GTEST_SKIP() << "no fault injection on this build";
    e2e::temp_dir dir;
    e2e::served_host::settings settings;
    settings.automatic_rescan = false;  // only this test's command reaches the disk
    e2e::served_host host(dir / "dev", settings);
    const std::string path = host.interface_paths().front();

    ostrel_adapter adapter;
    adapter.open(std::wstring(path.begin(), path.end()));
    adapter.attach();
    vdisk disk(adapter);
    const std::string image = dir / "disk.img";
    disk.open(std::wstring(image.begin(), image.end()));

    // The serving thread's exchanges, in order: the fetch that takes the
    // READ, the next fetch (which then waits on an idle disk), and the
    // READ's complete, made by the read's completion routine inside that
    // wait. The complete is the one that fails.
    constexpr unsigned exchanges_before_the_complete = 2;
    fault::inject(fault::call::DeviceIoControl, ERROR_GEN_FAILURE, 1, exchanges_before_the_complete);
    auto serving = std::async(std::launch::async, [&]() -> DWORD {
        leak_scope unfreed_request;  // the READ, whose complete failed, stays unfreed by design
        try {
            disk.run();
            return ERROR_SUCCESS;
        } catch (const win::windows_error& error) {
            return static_cast<DWORD>(error.code().value());
        }
    });
    auto read = host.submit(0, {0, e2e::cdb::read10(0, 1), {}, block_size});

    const bool ended = serving.wait_for(e2e::hang_limit) == std::future_status::ready;
    EXPECT_TRUE(ended) << "serving went on after the error";
    if (!ended) host.run(0, {0, e2e::cdb::test_unit_ready(), {}, 0});  // a command ends the fetch
    EXPECT_EQ(serving.get(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    EXPECT_EQ(fault::fired(fault::call::DeviceIoControl), 1u);
    fault::clear_all();

    // The READ was never handed back: it ends with the client.
    auto outcome = read->wait();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->srb_status, e2e::srb_status_no_device);
    adapter.close();
}

}  // namespace
