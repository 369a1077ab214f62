// The polling policy: whether a thread may poll at all (the CPUs, the
// threads polling already, the word's other waiters, the peer's CPU), how
// its poll follows its recent waits (which waits end the flow of work, and
// with it the long poll; how long a thread whose answers come late sleeps
// before it polls) and how one poll ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/shared/poll_policy.h"

namespace ostrel::platform::testing {

namespace {

using namespace std::chrono_literals;
using ostrel::poll_policy::clock;

struct wait_outcome {
    clock::duration took;
    bool answered = true;
    bool preempted = false;
};

// A window that has seen `waits`, one after the other.
ostrel::poll_policy::flow after(const std::vector<wait_outcome>& waits) {
    ostrel::poll_policy::flow window;
    clock::time_point now{};
    for (const auto& wait : waits) {
        if (wait.preempted) window.preempted();
        window.waited(now, now + wait.took, wait.answered);
        now += wait.took + 1us;
    }
    return window;
}

TEST(poll_flow, the_flow_ends_only_with_a_quiet_spell_a_time_out_or_a_preemption) {
    const struct {
        const char* name;
        std::vector<wait_outcome> waits;
        bool flowing;
    } cases[] = {
        {"nothing yet", {}, false},
        {"answered within the window", {{20us}}, true},
        // One slow disk transfer: the next command must find the threads polling.
        {"answered after the window, within a quiet spell", {{20us}, {700us}}, true},
        {"answered only after a quiet spell", {{20us}, {20ms}}, false},
        {"timed out", {{20us}, {5ms, false}}, false},
        {"answered at once, but preempted while polling", {{20us}, {5us, true, true}}, false},
        {"flowing again after a quiet spell", {{20ms}, {30us}}, true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const auto window = after(each.waits);
        EXPECT_EQ(window.flowing(), each.flowing);
        EXPECT_EQ(window.next(), each.flowing ? clock::duration(ostrel::poll_policy::flowing_window)
                                              : clock::duration(ostrel::poll_policy::quiet_window));
    }
}

TEST(poll_flow, a_thread_naps_only_when_all_its_recent_answers_came_late) {
    const wait_outcome late{400us};
    const struct {
        const char* name;
        std::vector<wait_outcome> waits;
        clock::duration nap;
    } cases[] = {
        {"too few answers to judge by", {late, late, late}, 0us},
        {"four late answers: until the lead before the earliest", {late, {600us}, late, {500us}},
         400us - ostrel::poll_policy::nap_lead},
        {"one quick answer among them", {late, late, {10us}, late}, 0us},
        {"the quick one no longer recent", {{10us}, late, late, late, late}, 400us - ostrel::poll_policy::nap_lead},
        {"a nap shorter than worth its wake-up", {{120us}, {120us}, {120us}, {120us}}, 0us},
        {"a quiet spell forgets the pace", {late, late, late, late, {20ms}, late, late}, 0us},
        {"not while quiet", {late, late, late, late, {5ms, false}}, 0us},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        EXPECT_EQ(after(each.waits).nap(), each.nap);
    }
}


TEST(poll_policy, a_thread_polls_only_with_a_spare_cpu_alone_among_its_words_waiters_and_off_its_peers_cpu) {
    const struct {
        const char* name;
        ostrel::poll_policy::situation now;
        bool polls;
    } cases[] = {
        {"one CPU: the answering thread needs it", {1, 0, 0, false}, false},
        {"two CPUs, nobody polling", {2, 0, 0, false}, true},
        {"two CPUs, one polling already", {2, 1, 0, false}, false},
        {"eight CPUs, six polling", {8, 6, 0, false}, true},
        {"eight CPUs, seven polling: one is left to answer", {8, 7, 0, false}, false},
        {"more polling than the bound (a slot given back late)", {8, 9, 0, false}, false},
        {"another waiter of the word polls already", {16, 1, 1, false}, false},
        {"the peer last ran on this CPU", {16, 0, 0, true}, false},
        {"sixteen CPUs, three polling for other words", {16, 3, 0, false}, true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        EXPECT_EQ(ostrel::poll_policy::may_poll(each.now), each.polls);
    }
}

TEST(poll_policy, a_process_holds_no_more_slots_than_its_bound_and_a_slot_given_back_is_taken_again) {
    for (const int cpus : {1, 2, 4, 16}) {
        SCOPED_TRACE(cpus);
        ostrel::poll_policy::slots pool(ostrel::poll_policy::slots_for(cpus));
        std::vector<std::unique_ptr<ostrel::poll_policy::slot>> held;
        for (int i = 0; i < cpus + 2; ++i) held.push_back(std::make_unique<ostrel::poll_policy::slot>(pool));
        const auto granted = std::count_if(held.begin(), held.end(), [](const auto& each) { return bool(*each); });
        EXPECT_EQ(granted, cpus - 1) << "the threads that answer need a CPU";
        EXPECT_EQ(pool.polling_now(), cpus - 1);
        if (cpus > 1) {
            held.front().reset();  // a poll ends
            EXPECT_TRUE(ostrel::poll_policy::slot(pool)) << "a slot given back was lost";
        }
        held.clear();
        EXPECT_EQ(pool.polling_now(), 0);
    }
}

// Threads that all try to poll at once (released together through a count)
// never hold more slots than the bound at the same moment.
TEST(poll_policy, threads_that_try_to_poll_together_never_outnumber_the_slots) {
    constexpr int bound = 3, threads = 8, rounds = 2000;
    ostrel::poll_policy::slots pool(bound);
    std::atomic<int> ready{0}, most{0};
    std::vector<std::thread> pollers;
    for (int t = 0; t < threads; ++t)
        pollers.emplace_back([&] {
            ready.fetch_add(1);
            while (ready.load() < threads) {
            }
            for (int r = 0; r < rounds; ++r) {
                const ostrel::poll_policy::slot right(pool);
                if (!right) continue;
                const int now = pool.polling_now();
                int seen = most.load();
                while (now > seen && !most.compare_exchange_weak(seen, now)) {
                }
            }
        });
    for (auto& each : pollers) each.join();
    EXPECT_LE(most.load(), bound);
    EXPECT_GE(most.load(), 1) << "no thread ever polled";
    EXPECT_EQ(pool.polling_now(), 0);
}

TEST(poll_policy, a_poll_ends_when_its_window_is_over_or_when_its_thread_was_preempted) {
    using verdict = ostrel::poll_policy::poll_clock::verdict;
    const clock::time_point began{};
    const struct {
        const char* name;
        std::vector<clock::duration> looks;  // after `began`, one per look
        bool preemption_ends_poll;
        verdict last;
    } cases[] = {
        {"within the window", {1us, 2us, 20us}, true, verdict::go_on},
        {"the window passes", {1us, 2us, 25us, 45us, 65us, 85us, 101us}, true, verdict::window_over},
        {"a gap between looks: preempted", {1us, 40us}, true, verdict::preempted},
        {"a gap, where only the window counts", {1us, 40us}, false, verdict::go_on},
        {"a gap past the window, where only the window counts", {1us, 140us}, false, verdict::window_over},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        ostrel::poll_policy::poll_clock timing(began, began + 100us, each.preemption_ends_poll);
        verdict last = verdict::go_on;
        for (const auto at : each.looks) last = timing.look(began + at);
        EXPECT_EQ(last, each.last);
    }
}

TEST(poll_policy, a_poll_returns_as_soon_as_it_is_answered_and_not_before_its_window_otherwise) {
    const auto began = clock::now();
    ostrel::poll_policy::poll_clock answered_timing(began, began + 10s, false);
    int rounds = 0;
    EXPECT_EQ(ostrel::poll_policy::spin([&] { return ++rounds == 100; }, answered_timing),
              ostrel::poll_policy::outcome::answered);
    EXPECT_EQ(rounds, 100);

    const auto again = clock::now();
    ostrel::poll_policy::poll_clock timing(again, again + 200us, false);
    int looks = 0;
    EXPECT_EQ(ostrel::poll_policy::spin([] { return false; }, timing, [&](clock::time_point) { ++looks; }),
              ostrel::poll_policy::outcome::window_over);
    EXPECT_GE(clock::now() - again, 200us);
    EXPECT_GE(looks, 1);
}

}  // namespace

}  // namespace ostrel::platform::testing
