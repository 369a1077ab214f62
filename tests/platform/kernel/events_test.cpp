// KEVENT semantics: notification events stay signalled, synchronization
// events release one wait and reset; waits across threads see the writes
// made before the event was set.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/kernel/linux/kernel_control.h"

namespace ostrel::platform::testing {

namespace {

LARGE_INTEGER poll_now() {
    LARGE_INTEGER zero{};
    return zero;
}

NTSTATUS poll(KEVENT& event) {
    LARGE_INTEGER zero = poll_now();
    return KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &zero);
}

struct event_kind {
    const char* name;
    EVENT_TYPE type;
    bool stays_signalled;  // after one wait is satisfied
};

class event_semantics : public ::testing::TestWithParam<event_kind> {};

TEST_P(event_semantics, a_satisfied_wait_resets_only_a_synchronization_event) {
    KEVENT event;
    KeInitializeEvent(&event, GetParam().type, FALSE);
    EXPECT_EQ(poll(event), STATUS_TIMEOUT);
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 0);
    EXPECT_EQ(KeSetEvent(&event, IO_NO_INCREMENT, FALSE), 1);  // already signalled
    EXPECT_EQ(poll(event), STATUS_SUCCESS);
    EXPECT_EQ(poll(event), GetParam().stays_signalled ? STATUS_SUCCESS : STATUS_TIMEOUT);
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    EXPECT_EQ(KeResetEvent(&event), 1);
    EXPECT_EQ(poll(event), STATUS_TIMEOUT);
}

TEST_P(event_semantics, an_initially_signalled_event_satisfies_the_first_wait) {
    KEVENT event;
    KeInitializeEvent(&event, GetParam().type, TRUE);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    KeClearEvent(&event);
    EXPECT_EQ(poll(event), STATUS_TIMEOUT);
}

TEST_P(event_semantics, a_wait_blocked_in_another_thread_is_released_and_sees_prior_writes) {
    KEVENT event;
    KeInitializeEvent(&event, GetParam().type, FALSE);
    int payload = 0;  // plain memory: ordered only by the event
    std::atomic<bool> waiting{false};
    NTSTATUS result = STATUS_PENDING;
    int seen = -1;
    std::thread waiter([&] {
        waiting.store(true);
        result = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        seen = payload;
    });
    while (!waiting.load()) std::this_thread::yield();
    payload = 42;
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    waiter.join();
    EXPECT_EQ(result, STATUS_SUCCESS);
    EXPECT_EQ(seen, 42);
}

INSTANTIATE_TEST_SUITE_P(kinds, event_semantics,
                         ::testing::Values(event_kind{"notification", NotificationEvent, true},
                                         event_kind{"synchronization", SynchronizationEvent, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(notification_event, one_set_releases_every_waiter) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    constexpr int waiters = 4;
    std::atomic<int> released{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; ++i)
        threads.emplace_back([&] {
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            released.fetch_add(1);
        });
    KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
    for (auto& t : threads) t.join();
    EXPECT_EQ(released.load(), waiters);
}

TEST(synchronization_event, each_set_releases_exactly_one_waiter) {
    // Used as a mutex: each waiter holds it alone, then passes it on.
    KEVENT mutex;
    KeInitializeEvent(&mutex, SynchronizationEvent, TRUE);
    constexpr int threads_count = 4, rounds = 200;
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    long counter = 0;  // plain: protected by the event alone
    std::vector<std::thread> threads;
    for (int i = 0; i < threads_count; ++i)
        threads.emplace_back([&] {
            for (int r = 0; r < rounds; ++r) {
                KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr);
                int now = inside.fetch_add(1) + 1;
                int best = most_inside.load();
                while (now > best && !most_inside.compare_exchange_weak(best, now)) {
                }
                ++counter;
                inside.fetch_sub(1);
                KeSetEvent(&mutex, IO_NO_INCREMENT, FALSE);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(most_inside.load(), 1);
    EXPECT_EQ(counter, threads_count * rounds);
}

// A waiter that polls or sleeps while another thread sets the event and
// resets it again at once: every signal ends exactly once, taken by the
// waiter or cleared by a reset (or is still there at the end), never both
// and never neither; and a set that nobody resets reaches the waiter.
// Without a time-out, and with short ones (a poll bounded by its deadline).
TEST(synchronization_event, a_signal_reset_at_once_is_taken_by_the_waiter_or_cleared_never_both) {
    const struct {
        const char* name;
        LONGLONG timeout_ticks;  // relative; 0: none
    } waits[] = {{"without a time-out", 0}, {"with a 50 us time-out", 500}, {"with a 2 ms time-out", 20'000}};
    for (const auto& each : waits) {
        SCOPED_TRACE(each.name);
        KEVENT event;
        KeInitializeEvent(&event, SynchronizationEvent, FALSE);
        std::atomic<bool> stop{false};
        std::atomic<bool> waiter_done{false};
        long taken = 0;
        std::thread waiter([&] {
            for (;;) {
                LARGE_INTEGER timeout{};
                timeout.QuadPart = -each.timeout_ticks;
                const bool took = KeWaitForSingleObject(&event, Executive, KernelMode, FALSE,
                                                        each.timeout_ticks ? &timeout : nullptr) == STATUS_SUCCESS;
                if (took) ++taken;
                if (took && stop.load()) break;
            }
            waiter_done.store(true);
        });
        long made = 0, cleared = 0;
        for (int round = 0; round < 20'000; ++round) {
            if (KeSetEvent(&event, IO_NO_INCREMENT, FALSE) == 0) ++made;
            for (int spin = round % 64; spin > 0; --spin) std::atomic_signal_fence(std::memory_order_seq_cst);
            if (KeResetEvent(&event) != 0) ++cleared;
        }
        // Sets that nobody resets, until the waiter has taken one.
        stop.store(true);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!waiter_done.load() && std::chrono::steady_clock::now() < give_up) {
            if (KeSetEvent(&event, IO_NO_INCREMENT, FALSE) == 0) ++made;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(waiter_done.load()) << "a set that nobody reset never reached the waiter";
        waiter.join();
        EXPECT_GT(taken, 0);
        EXPECT_EQ(made, taken + cleared + KeReadStateEvent(&event));
    }
}

TEST(event_wait, a_relative_time_out_expires_on_an_unsignalled_event) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER timeout{};
    timeout.QuadPart = -20 * 10'000;  // 20 ms, relative
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
}

TEST(event_wait, an_absolute_time_out_in_the_past_expires_at_once) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    now.QuadPart -= 10'000'000;
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &now), STATUS_TIMEOUT);
}

TEST(spin_lock, it_excludes_other_threads) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long counter = 0;  // plain: protected by the spin lock alone
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int r = 0; r < 2000; ++r) {
                KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
                EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
                ++counter;
                KeReleaseSpinLock(&lock, old);
            }
            EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 8000);
}

TEST(spin_lock, releasing_one_held_by_another_thread_is_a_bug_check) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            static KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            std::thread owner([] { KeAcquireSpinLockRaiseToDpc(&lock); });
            owner.join();
            KfRaiseIrql(DISPATCH_LEVEL);
            KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
        },
        "releasing a spin lock that this thread does not hold");
}

}  // namespace

}  // namespace ostrel::platform::testing
