// How a waiting thread's poll follows its recent waits: which waits end the
// flow of work (and with it the long poll), and how long a thread whose
// answers come late sleeps before it polls.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/shared/adaptive_poll.h"

namespace ostrel::platform::testing {

namespace {

using namespace std::chrono_literals;
using ostrel::adaptive_poll::clock;

struct wait_outcome {
    clock::duration took;
    bool answered = true;
    bool preempted = false;
};

// A window that has seen `waits`, one after the other.
ostrel::adaptive_poll::window after(const std::vector<wait_outcome>& waits) {
    ostrel::adaptive_poll::window window;
    clock::time_point now{};
    for (const auto& wait : waits) {
        if (wait.preempted) window.preempted();
        window.waited(now, now + wait.took, wait.answered);
        now += wait.took + 1us;
    }
    return window;
}

TEST(adaptive_poll, the_flow_ends_only_with_a_quiet_spell_a_time_out_or_a_preemption) {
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
        EXPECT_EQ(window.next(), each.flowing ? clock::duration(ostrel::adaptive_poll::flowing_window)
                                              : clock::duration(ostrel::adaptive_poll::quiet_window));
    }
}

TEST(adaptive_poll, a_thread_naps_only_when_all_its_recent_answers_came_late) {
    const wait_outcome late{400us};
    const struct {
        const char* name;
        std::vector<wait_outcome> waits;
        clock::duration nap;
    } cases[] = {
        {"too few answers to judge by", {late, late, late}, 0us},
        {"four late answers: until the lead before the earliest", {late, {600us}, late, {500us}},
         400us - ostrel::adaptive_poll::nap_lead},
        {"one quick answer among them", {late, late, {10us}, late}, 0us},
        {"the quick one no longer recent", {{10us}, late, late, late, late}, 400us - ostrel::adaptive_poll::nap_lead},
        {"a nap shorter than worth its wake-up", {{120us}, {120us}, {120us}, {120us}}, 0us},
        {"a quiet spell forgets the pace", {late, late, late, late, {20ms}, late, late}, 0us},
        {"not while quiet", {late, late, late, late, {5ms, false}}, 0us},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        EXPECT_EQ(after(each.waits).nap(), each.nap);
    }
}

}  // namespace

}  // namespace ostrel::platform::testing
