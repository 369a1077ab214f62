// When and where a completion reaches its caller: after the miniport's call
// that made it has returned to the port, so never with a lock of the
// miniport held; from the miniport's own threads on the port's completion
// thread; once each; and, while an adapter is removed or the driver
// unloads, before that returns.
#include <thread>

#include "tests/platform/port/port_fixture.h"

namespace ostrel::platform::testing {
namespace {

using test_miniport::record;
using test_miniport::settings;

// What a callback saw of the thread it ran on.
struct callback_view {
    std::atomic<int> calls{0};
    std::atomic<int> lock_held{-1};
    std::atomic<int> irql{-1};
    void note() {
        lock_held = test_miniport::completion_locks_held_here();
        irql = KeGetCurrentIrql();
        calls.fetch_add(1);
        calls.notify_all();
    }
};

struct locked_completion_case {
    const char* name;
    bool from_miniport_thread;
    // Submits the command the miniport completes under its completion lock.
    ostrel::port::scsi_ticket (*provoke)(ostrel::port::port_host& host, ostrel::port::adapter_id adapter,
                                        callback_view& seen);
};

ostrel::port::scsi_callback noting(callback_view& seen) {
    return [&seen](const ostrel::port::scsi_result&) { seen.note(); };
}

class locked_completion : public port_fixture, public ::testing::WithParamInterface<locked_completion_case> {};

TEST_P(locked_completion, reaches_its_caller_once_the_lock_is_released) {
    settings().defer_completions = GetParam().from_miniport_thread;
    start();
    callback_view seen;
    auto ticket = GetParam().provoke(*host, adapter, seen);
    EXPECT_EQ(ticket.wait().srb_status, SRB_STATUS_SUCCESS);
    seen.calls.wait(0);  // the waiter is woken before the callback runs
    EXPECT_EQ(seen.calls.load(), 1);
    EXPECT_EQ(seen.lock_held.load(), 0);
    EXPECT_EQ(seen.irql.load(), PASSIVE_LEVEL);
}

const locked_completion_case locked_completion_cases[] = {
    {"inside_start_io", false,
     [](auto& host, auto adapter, auto& seen) {
         return host.submit(adapter, command({test_miniport::opcode_complete_locked, 0, 0, 0, 0, 0}), noting(seen));
     }},
    {"from_the_miniports_thread", true,
     [](auto& host, auto adapter, auto& seen) {
         return host.submit(adapter, command({0x00, 0, 0, 0, 0, 0}), noting(seen));
     }},
    // As the ostrel driver completes: inside HwProcessServiceRequest, under
    // the lock that serialises its service requests.
    {"inside_a_service_request", false,
     [](auto& host, auto adapter, auto& seen) {
         auto ticket = host.submit(adapter, command({test_miniport::opcode_hold, 0, 0, 0, 0, 0}), noting(seen));
         ostrel::port::file_id file;
         EXPECT_EQ(host.open(adapter, file), STATUS_SUCCESS);
         std::vector<uint8_t> input = {test_miniport::service_release_held};
         EXPECT_EQ(host.ioctl(file, test_miniport::echo_ioctl, input, 1).status, STATUS_SUCCESS);
         // Told before the service request's sender got its answer.
         EXPECT_EQ(seen.calls.load(), 1);
         host.close(file);
         return ticket;
     }},
};

INSTANTIATE_TEST_SUITE_P(each, locked_completion, ::testing::ValuesIn(locked_completion_cases),
                         [](const auto& info) { return std::string(info.param.name); });

class completion : public port_fixture {};

TEST_F(completion, a_completion_inside_start_io_reaches_the_caller_before_submit_returns) {
    start();
    callback_view seen;
    std::thread::id callback_thread;
    auto ticket = host->submit(adapter, command({0x00, 0, 0, 0, 0, 0}), [&](const ostrel::port::scsi_result&) {
        callback_thread = std::this_thread::get_id();
        seen.note();
    });
    EXPECT_TRUE(ticket.peek());
    EXPECT_EQ(seen.calls.load(), 1);
    EXPECT_EQ(callback_thread, std::this_thread::get_id());
}

struct many_case {
    const char* name;
    bool from_miniport_thread;
};

class many_completions : public port_fixture, public ::testing::WithParamInterface<many_case> {};

TEST_P(many_completions, each_caller_gets_its_own_once) {
    settings().defer_completions = GetParam().from_miniport_thread;
    start();
    constexpr int threads_count = 6, per_thread = 40;
    std::vector<std::atomic<int>> calls(threads_count * per_thread);
    std::atomic<int> wrong{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < threads_count; ++t)
        submitters.emplace_back([&, t] {
            std::vector<ostrel::port::scsi_ticket> tickets;
            for (int i = 0; i < per_thread; ++i) {
                auto request = command({test_miniport::opcode_echo, 0, 0, 0, 0, 0, 0, 0, 0, 0});
                request.data_out = {static_cast<uint8_t>(t), static_cast<uint8_t>(i), 0x5A};
                request.data_in_length = 3;
                std::vector<uint8_t> expected(request.data_out.rbegin(), request.data_out.rend());
                int slot = t * per_thread + i;
                tickets.push_back(host->submit(adapter, request, [&, slot, expected](const ostrel::port::scsi_result& r) {
                    if (r.srb_status != SRB_STATUS_SUCCESS || r.data_in != expected) wrong.fetch_add(1);
                    calls[slot].fetch_add(1);
                }));
            }
            for (auto& ticket : tickets) ticket.wait();
        });
    for (auto& t : submitters) t.join();
    host->remove_adapter(adapter);  // every queued completion has run once this returns
    EXPECT_EQ(wrong.load(), 0);
    int once = 0;
    for (auto& count : calls) once += count.load() == 1;
    EXPECT_EQ(once, threads_count * per_thread);
}

INSTANTIATE_TEST_SUITE_P(each, many_completions,
                         ::testing::Values(many_case{"inside_start_io", false}, many_case{"from_the_miniports_thread", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ending_case {
    const char* name;
    void (*end)(ostrel::port::port_host& host, ostrel::port::adapter_id adapter);
};

class completion_at_the_end : public port_fixture, public ::testing::WithParamInterface<ending_case> {};

// The miniport's thread completes held commands while HwFreeAdapterResources
// runs; the port's completion thread tells their callers. The first callback
// stays a bounded moment, so an ending that did not wait for it would
// return first and be seen.
TEST_P(completion_at_the_end, runs_each_queued_completion_once_before_it_returns) {
    settings().defer_completions = true;
    settings().finish_held_at_free = true;
    start();
    constexpr int held = 3;
    std::atomic<bool> ended{false};
    std::atomic<int> calls{0}, after_the_end{0}, failed{0};
    std::vector<ostrel::port::scsi_ticket> tickets;
    for (int i = 0; i < held; ++i)
        tickets.push_back(host->submit(adapter, command({test_miniport::opcode_hold, 0, 0, 0, 0, 0}),
                                       [&, i](const ostrel::port::scsi_result& result) {
                                           if (i == 0) {
                                               auto until = std::chrono::steady_clock::now() + 300ms;
                                               while (!ended.load() && std::chrono::steady_clock::now() < until)
                                                   std::this_thread::yield();
                                           }
                                           if (ended.load()) after_the_end.fetch_add(1);
                                           if (result.srb_status != SRB_STATUS_SUCCESS) failed.fetch_add(1);
                                           calls.fetch_add(1);
                                       }));
    ASSERT_EQ(record().held.load(), held);
    GetParam().end(*host, adapter);
    ended = true;
    EXPECT_EQ(calls.load(), held);
    EXPECT_EQ(after_the_end.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    for (auto& ticket : tickets) EXPECT_TRUE(ticket.peek());
}

INSTANTIATE_TEST_SUITE_P(each, completion_at_the_end,
                         ::testing::Values(ending_case{"removal", [](auto& host, auto adapter) { host.remove_adapter(adapter); }},
                                         ending_case{"unload", [](auto& host, auto) { host.unload(); }}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel::platform::testing
