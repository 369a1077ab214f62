// Events as Win32 defines them, and their handles: what a program that makes
// and closes an event for every exchange relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "platform/user/linux/handle_table.h"
#include "test_support.h"

namespace ostrel::platform::testing {

namespace {

int apc_runs = 0;
void CALLBACK count_apc(ULONG_PTR) { ++apc_runs; }

constexpr DWORD timeout = static_cast<DWORD>(WAIT_TIMEOUT);

// --- One thread: set, reset, waits --------------------------------------------

TEST(event_semantics, a_table_of_single_thread_cases) {
    struct step_case {
        const char* name;
        BOOL manual;
        BOOL initially_set;
        bool set_before;  // SetEvent before the first wait
        bool queue_apc;
        DWORD first_wait_ms;
        BOOL alertable;
        DWORD first;   // result of the first wait
        DWORD second;  // result of a second wait with no time
    };
    const step_case cases[] = {
        {"manual, created set, stays set", TRUE, TRUE, false, false, 0, FALSE, WAIT_OBJECT_0, WAIT_OBJECT_0},
        {"auto, created set, one wait takes it", FALSE, TRUE, false, false, 0, FALSE, WAIT_OBJECT_0, timeout},
        {"manual, set before the wait", TRUE, FALSE, true, false, INFINITE, FALSE, WAIT_OBJECT_0, WAIT_OBJECT_0},
        {"auto, set before the wait", FALSE, FALSE, true, false, INFINITE, FALSE, WAIT_OBJECT_0, timeout},
        {"unset, wait times out", TRUE, FALSE, false, false, 5, FALSE, timeout, timeout},
        {"unset, alertable wait woken by an APC", FALSE, FALSE, false, true, INFINITE, TRUE, WAIT_IO_COMPLETION,
         timeout},
        {"unset, APC stays queued for a wait that is not alertable", FALSE, FALSE, false, true, 5, FALSE, timeout,
         timeout},
        {"set and an APC queued: the object wins", FALSE, FALSE, true, true, INFINITE, TRUE, WAIT_OBJECT_0, timeout},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        handle_guard event(CreateEventW(nullptr, c.manual, c.initially_set, nullptr));
        ASSERT_NE(event.get(), nullptr);
        apc_runs = 0;
        if (c.set_before) {
            ASSERT_TRUE(SetEvent(event.get()));
        }
        if (c.queue_apc) {
            ASSERT_TRUE(QueueUserAPC(count_apc, GetCurrentThread(), 0));
        }
        EXPECT_EQ(WaitForSingleObjectEx(event.get(), c.first_wait_ms, c.alertable), c.first);
        EXPECT_EQ(apc_runs, c.first == WAIT_IO_COMPLETION ? 1 : 0);
        EXPECT_EQ(WaitForSingleObject(event.get(), 0), c.second);
        ASSERT_TRUE(ResetEvent(event.get()));
        EXPECT_EQ(WaitForSingleObject(event.get(), 0), timeout) << "ResetEvent clears it";
        SleepEx(0, TRUE);  // no APC left for the next case
    }
}

// --- Closed and stale handles ----------------------------------------------------

// Every call on a closed event fails as Win32 does, also once its slot and
// its storage serve a new event, which the stale handle must not reach.
TEST(event_handles, a_closed_handle_fails_with_invalid_handle_and_never_reaches_its_successor) {
    struct call_case {
        const char* name;
        bool (*fails)(HANDLE);
    };
    const call_case calls[] = {
        {"SetEvent", [](HANDLE h) { return SetEvent(h) == FALSE; }},
        {"ResetEvent", [](HANDLE h) { return ResetEvent(h) == FALSE; }},
        {"WaitForSingleObject", [](HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_FAILED; }},
        {"WaitForSingleObjectEx alertable", [](HANDLE h) { return WaitForSingleObjectEx(h, 0, TRUE) == WAIT_FAILED; }},
        {"CloseHandle again", [](HANDLE h) { return CloseHandle(h) == FALSE; }},
    };
    for (const auto& call : calls) {
        SCOPED_TRACE(call.name);
        HANDLE closed = CreateEventW(nullptr, TRUE, TRUE, nullptr);
        ASSERT_NE(closed, nullptr);
        ASSERT_TRUE(CloseHandle(closed));
        handle_guard successor(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ASSERT_NE(successor.get(), nullptr);
        EXPECT_NE(successor.get(), closed);
        SetLastError(ERROR_SUCCESS);
        EXPECT_TRUE(call.fails(closed));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_EQ(WaitForSingleObject(successor.get(), 0), timeout) << "the stale handle set the new event";
        ASSERT_TRUE(SetEvent(successor.get()));
        EXPECT_EQ(WaitForSingleObject(successor.get(), 0), WAIT_OBJECT_0) << "the new event works";
    }
}

TEST(event_handles, values_are_unique_while_open_across_many_opens_and_closes) {
    // Far more than a thread keeps cached, so slots go back and forth
    // between the thread and the shared table.
    constexpr int open_at_once = 300;
    constexpr int rounds = 20;
    std::set<HANDLE> open;
    std::vector<HANDLE> order;
    for (int round = 0; round < rounds; ++round) {
        while (open.size() < open_at_once) {
            HANDLE h = CreateEventW(nullptr, round % 2, FALSE, nullptr);
            ASSERT_NE(h, nullptr);
            ASSERT_TRUE(open.insert(h).second) << "a handle value was handed out twice while open";
            order.push_back(h);
        }
        // Close every other one, oldest first, so reuse is interleaved.
        std::vector<HANDLE> kept;
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (i % 2 == 0) {
                ASSERT_TRUE(CloseHandle(order[i]));
                open.erase(order[i]);
            } else {
                kept.push_back(order[i]);
            }
        }
        order = std::move(kept);
    }
    for (HANDLE h : order) ASSERT_TRUE(CloseHandle(h));
}

// Events made while another thread waits for one are other events: none has
// its handle value, none releases the waiter, and its own SetEvent does.
TEST(event_handles, an_event_waited_on_is_not_reused_while_the_wait_holds_it) {
    HANDLE waited_on = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(waited_on, nullptr);
    handle_guard waiter_in(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<DWORD> result{0xFFFFFFFF};
    std::thread waiter([&] {
        SetEvent(waiter_in.get());
        result = WaitForSingleObject(waited_on, INFINITE);
    });
    ASSERT_EQ(WaitForSingleObject(waiter_in.get(), INFINITE), WAIT_OBJECT_0);
    std::vector<HANDLE> successors;
    for (int i = 0; i < 8; ++i) {
        successors.push_back(CreateEventW(nullptr, TRUE, TRUE, nullptr));
        EXPECT_NE(successors.back(), waited_on);
    }
    EXPECT_EQ(result.load(), 0xFFFFFFFFu) << "the successors released the waiter";
    ASSERT_TRUE(SetEvent(waited_on));
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
    for (HANDLE h : successors) EXPECT_TRUE(CloseHandle(h));
    ASSERT_TRUE(CloseHandle(waited_on));
    EXPECT_FALSE(SetEvent(waited_on));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

// --- Many threads -------------------------------------------------------------------

// Threads make, signal, wait for and close events, and close events made by
// others, so storage and slots cross between threads and threads end with
// some cached. Every handle is unique while open and the table ends as it began.
TEST(event_handles, many_threads_create_and_close_concurrently) {
    constexpr int threads = 8;
    constexpr int per_thread = 2000;
    const std::size_t live_before = ostrel::user::handles::live_count();
    std::vector<std::vector<HANDLE>> handed_over(threads);
    std::atomic<int> failures{0};
    {
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&, t] {
                for (int i = 0; i < per_thread; ++i) {
                    HANDLE h = CreateEventW(nullptr, i % 2, FALSE, nullptr);
                    if (h == nullptr || !SetEvent(h) || WaitForSingleObject(h, 0) != WAIT_OBJECT_0 ||
                        WaitForSingleObject(h, 0) != (i % 2 ? WAIT_OBJECT_0 : timeout)) {
                        ++failures;
                        continue;
                    }
                    if (i % 16 == 0)
                        handed_over[t].push_back(h);  // closed by another thread below
                    else if (!CloseHandle(h))
                        ++failures;
                }
            });
        }
        for (auto& w : workers) w.join();
    }
    EXPECT_EQ(failures.load(), 0);
    std::set<HANDLE> open;
    for (const auto& list : handed_over)
        for (HANDLE h : list) EXPECT_TRUE(open.insert(h).second) << "a handle value open twice";
    {
        std::vector<std::thread> closers;
        for (int t = 0; t < threads; ++t)
            closers.emplace_back([&, t] {
                for (HANDLE h : handed_over[(t + 1) % threads])
                    if (!CloseHandle(h)) ++failures;
            });
        for (auto& c : closers) c.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(ostrel::user::handles::live_count(), live_before);
}

// Two threads hand a turn back and forth through two auto-reset events, so
// every SetEvent races a wait that is about to queue: a set that misses a
// queued waiter hangs the exchange, one that releases two counts a turn twice.
TEST(event_semantics, sets_racing_waits_are_neither_lost_nor_doubled) {
    constexpr int turns = 20000;
    handle_guard ping(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    handle_guard pong(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    std::atomic<int> pongs{0};
    std::thread other([&] {
        for (int i = 0; i < turns; ++i) {
            if (WaitForSingleObject(ping.get(), 10000) != WAIT_OBJECT_0) return;
            ++pongs;
            SetEvent(pong.get());
        }
    });
    int pings = 0;
    for (int i = 0; i < turns; ++i) {
        ASSERT_TRUE(SetEvent(ping.get()));
        ++pings;
        if (WaitForSingleObject(pong.get(), 10000) != WAIT_OBJECT_0) break;
        ASSERT_EQ(pongs.load(), pings) << "a turn was released twice or not at all";
    }
    other.join();
    EXPECT_EQ(pongs.load(), turns);
    EXPECT_EQ(WaitForSingleObject(ping.get(), 0), timeout) << "a signal was left over";
}

// A manual-reset SetEvent releases every thread waiting for it, queued
// already or not, and stays set.
TEST(event_semantics, manual_reset_set_releases_every_waiter) {
    constexpr int waiters = 6;
    handle_guard gate(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<int> started{0};
    std::atomic<int> released{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < waiters; ++i)
        threads.emplace_back([&] {
            ++started;
            if (WaitForSingleObject(gate.get(), 10000) == WAIT_OBJECT_0) ++released;
        });
    while (started.load() < waiters) std::this_thread::yield();
    ASSERT_TRUE(SetEvent(gate.get()));
    for (auto& t : threads) t.join();
    EXPECT_EQ(released.load(), waiters);
    EXPECT_EQ(WaitForSingleObject(gate.get(), 0), WAIT_OBJECT_0);
}

}  // namespace
}  // namespace ostrel::platform::testing
