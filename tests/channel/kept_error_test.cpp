// The engine on the real channel, the driver and the port host in this
// process: an error kept from a completion routine ends serving on an idle
// disk in bounded time, whatever the detach that ends the waiting fetch
// meets, and the fetch that waited gives its buffers up only once the driver
// has let go of them.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "channel/ostrel_adapter.h"
#include "engine/vdisk.h"
#include "platform/user/fault_injection.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/served_host.h"
#include "tests/engine/leak_scope.h"

namespace ostrel::channel::testing {

namespace e2e = ostrel::e2e::testing;

namespace {

using ostrel::engine::testing::leak_scope;

using e2e::block_size;

// Generous: an idle disk that serving does not leave waits forever.
constexpr std::chrono::seconds serving_bound{10};

// The serving thread's exchanges, in order: the fetch that takes the READ,
// the next fetch (which then waits on an idle disk), and the READ's
// complete, made by the read's completion routine inside that wait. The
// complete is the one that fails; the kelvad-side detach that ends the
// waiting fetch is the fourth exchange, and its event the fourth one made.
constexpr unsigned exchanges_before_the_complete = 2;
constexpr unsigned events_before_the_detach = 3;

// What the abandon's own detach meets, and so what ends the client (and the
// READ that was never handed back): the detach, or the closing of the handle.
struct abandon_case {
    const char* name;
    ostrel::user::fault::call extra_fault;  // besides the failing complete
    DWORD extra_error;
    unsigned extra_skip;
    bool detach_sent;
};

const abandon_case abandon_cases[] = {
    {"detach_sent", ostrel::user::fault::call::DeviceIoControl, 0, 0, true},
    {"detach_event_not_created", ostrel::user::fault::call::CreateEventW, ERROR_NO_SYSTEM_RESOURCES, events_before_the_detach,
     false},
    // The complete and the detach after it both fail at once.
    {"detach_fails_at_once", ostrel::user::fault::call::DeviceIoControl, ERROR_GEN_FAILURE, 0, false},
};

void PrintTo(const abandon_case& c, std::ostream* os) { *os << c.name; }

class kept_error_abandon : public ::testing::TestWithParam<abandon_case> {};

TEST_P(kept_error_abandon, AFailedCompleteInsideAnIdleFetchEndsServingInBoundedTime) {
    if (!ostrel::user::fault::supported()) GTEST_SKIP() << "no fault injection on this build";
    const abandon_case& shape = GetParam();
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

    const bool detach_fails = shape.extra_fault == ostrel::user::fault::call::DeviceIoControl && shape.extra_error != 0;
    ostrel::user::fault::inject(ostrel::user::fault::call::DeviceIoControl, ERROR_GEN_FAILURE, detach_fails ? 2 : 1,
                  exchanges_before_the_complete);
    if (shape.extra_fault == ostrel::user::fault::call::CreateEventW)
        ostrel::user::fault::inject(ostrel::user::fault::call::CreateEventW, shape.extra_error, 1, shape.extra_skip);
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

    const bool ended = serving.wait_for(serving_bound) == std::future_status::ready;
    EXPECT_TRUE(ended) << "serving went on after the error";
    if (!ended) {
        host.run(0, {0, e2e::cdb::test_unit_ready(), {}, 0});  // a command ends the fetch
    }
    EXPECT_EQ(serving.get(), static_cast<DWORD>(ERROR_GEN_FAILURE)) << "the kept error is what ends serving";
    EXPECT_EQ(ostrel::user::fault::fired(ostrel::user::fault::call::DeviceIoControl), detach_fails ? 2u : 1u);
    if (shape.extra_fault == ostrel::user::fault::call::CreateEventW) {
        EXPECT_EQ(ostrel::user::fault::fired(ostrel::user::fault::call::CreateEventW), 1u);
    }
    ostrel::user::fault::clear_all();

    if (shape.detach_sent) {
        // The READ was never handed back: it ended with the client, before
        // the handle closed.
        auto outcome = read->wait();
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->srb_status, e2e::srb_status_no_device);
        adapter.close();
    } else {
        // No detach went out: the client, its waiting fetch and the READ end
        // when the handle closes (the fetch's buffers outlive that).
        adapter.close();
        auto outcome = read->wait();
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->srb_status, e2e::srb_status_no_device);
    }
}

INSTANTIATE_TEST_SUITE_P(abandon, kept_error_abandon, ::testing::ValuesIn(abandon_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace ostrel::channel::testing
