// The request path under concurrency: HwStartIo at DISPATCH_LEVEL from
// several submitting threads at once, completions from the miniport's own
// thread with a lock held, and the bug checks of a miniport that completes
// wrongly.
#include <thread>

#include "tests/platform/port/port_fixture.h"

namespace ostrel::platform::testing {
namespace {

using test_miniport::record;
using test_miniport::settings;

class request_path : public port_fixture {};

struct duplex_case {
    const char* name;
    bool full_duplex;
    int most_inside;
};

class synchronization_model : public port_fixture, public ::testing::WithParamInterface<duplex_case> {};

TEST_P(synchronization_model, decides_whether_start_io_runs_concurrently) {
    settings().full_duplex = GetParam().full_duplex;
    if (!GetParam().full_duplex) settings().rendezvous_limit = std::chrono::milliseconds(300);
    start();
    std::vector<std::thread> submitters;
    std::vector<UCHAR> statuses(2);
    for (int i = 0; i < 2; ++i)
        submitters.emplace_back([&, i] {
            statuses[i] = host->execute(adapter, command({test_miniport::opcode_rendezvous, 0, 0, 0, 0, 0})).srb_status;
        });
    for (auto& t : submitters) t.join();
    EXPECT_EQ(record().most_inside_start.load(), GetParam().most_inside);
    EXPECT_EQ(statuses, (std::vector<UCHAR>{SRB_STATUS_SUCCESS, SRB_STATUS_SUCCESS}));
    for (auto& start : record().starts) EXPECT_EQ(start.irql, DISPATCH_LEVEL);
    EXPECT_NE(record().starts[0].thread, record().starts[1].thread);
}

INSTANTIATE_TEST_SUITE_P(models, synchronization_model,
                         ::testing::Values(duplex_case{"full_duplex", true, 2}, duplex_case{"half_duplex", false, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(request_path, completions_from_the_miniports_thread_reach_every_submitter) {
    settings().defer_completions = true;
    start();
    constexpr int threads_count = 4, per_thread = 25;
    std::vector<std::thread> submitters;
    std::atomic<int> right{0};
    std::atomic<int> callbacks_elsewhere{0};
    for (int t = 0; t < threads_count; ++t)
        submitters.emplace_back([&, t] {
            std::vector<std::pair<ostrel::port::scsi_ticket, std::vector<uint8_t>>> in_flight;
            auto submitter = std::this_thread::get_id();
            for (int i = 0; i < per_thread; ++i) {
                auto request = command({test_miniport::opcode_echo, 0, 0, 0, 0, 0, 0, 0, 0, 0});
                request.data_out = {static_cast<uint8_t>(t), static_cast<uint8_t>(i), 7};
                request.data_in_length = 3;
                std::vector<uint8_t> expected(request.data_out.rbegin(), request.data_out.rend());
                auto ticket = host->submit(adapter, request, [&, submitter](const ostrel::port::scsi_result&) {
                    if (std::this_thread::get_id() != submitter) callbacks_elsewhere.fetch_add(1);
                });
                in_flight.emplace_back(ticket, expected);
            }
            for (auto& [ticket, expected] : in_flight) {
                const auto& result = ticket.wait();
                if (result.srb_status == SRB_STATUS_SUCCESS && result.data_in == expected) right.fetch_add(1);
            }
        });
    for (auto& t : submitters) t.join();
    // A waiter is woken before its callback runs; removal runs every callback still queued.
    host->remove_adapter(adapter);
    EXPECT_EQ(right.load(), threads_count * per_thread);
    EXPECT_EQ(callbacks_elsewhere.load(), threads_count * per_thread);
}

TEST_F(request_path, a_removed_adapter_takes_no_more_requests) {
    start();
    host->remove_adapter(adapter);
    EXPECT_THROW(host->submit(adapter, command({0x00, 0, 0, 0, 0, 0})), std::invalid_argument);
    EXPECT_TRUE(record().starts.empty());
}

TEST_F(request_path, a_held_request_completes_whenever_the_miniport_finishes_it) {
    settings().defer_completions = true;
    start();
    auto ticket = host->submit(adapter, command({test_miniport::opcode_hold, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(ticket.peek());
    test_miniport::release_held(extension(), SRB_STATUS_NO_DEVICE);
    EXPECT_EQ(ticket.wait().srb_status, SRB_STATUS_NO_DEVICE);
    EXPECT_TRUE(ticket.wait().started);
}

struct miniport_fault {
    const char* name;
    void (*provoke)(ostrel::port::port_host& host, ostrel::port::adapter_id adapter);
    const char* message;
};

class miniport_faults : public port_fixture, public ::testing::WithParamInterface<miniport_fault> {};

TEST_P(miniport_faults, are_bug_checks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            start();
            GetParam().provoke(*host, adapter);
        },
        GetParam().message);
}

const miniport_fault miniport_fault_cases[] = {
    {"request_completed_twice",
     [](auto& host, auto adapter) { host.execute(adapter, command({test_miniport::opcode_complete_twice, 0, 0, 0, 0, 0})); },
     "SCSI_VERIFIER_DETECTED_VIOLATION.*completing a request block that was already completed"},
    // Where the allocator hands a freed block's address out again, a second
    // completion is still named as one after more completions than remembered.
    {"request_completed_twice_after_the_address_was_reused",
     [](auto& host, auto adapter) {
         for (int i = 0; i < 5000; ++i) host.execute(adapter, command({0x00, 0, 0, 0, 0, 0}));
         host.execute(adapter, command({test_miniport::opcode_complete_twice, 0, 0, 0, 0, 0}));
     },
     "SCSI_VERIFIER_DETECTED_VIOLATION.*completing a request block that was already completed"},
    {"request_not_owned",
     [](auto& host, auto adapter) {
         SCSI_REQUEST_BLOCK stranger{};
         stranger.SrbStatus = SRB_STATUS_SUCCESS;
         StorPortNotification(RequestComplete, host.adapter(adapter).device_extension, &stranger);
     },
     "completing a request block that the port does not own"},
    {"start_io_returns_holding_a_lock",
     [](auto& host, auto adapter) { host.execute(adapter, command({test_miniport::opcode_return_locked, 0, 0, 0, 0, 0})); },
     "HwStartIo returned with a spin lock held"},
    {"request_left_at_removal",
     [](auto& host, auto adapter) {
         host.submit(adapter, command({test_miniport::opcode_hold, 0, 0, 0, 0, 0}));
         host.remove_adapter(adapter);
     },
     "HwFreeAdapterResources returned with 1 request block\\(s\\) still outstanding"},
    {"unknown_device_extension",
     [](auto&, auto) {
         static char not_an_extension[8];
         StorPortNotification(BusChangeDetected, not_an_extension, 0);
     },
     "a device extension that belongs to no adapter"},
};

INSTANTIATE_TEST_SUITE_P(each, miniport_faults, ::testing::ValuesIn(miniport_fault_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel::platform::testing
