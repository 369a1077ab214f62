// When a thread polls before it sleeps: the policy alone, fed the wait
// times a serving thread meets.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/user/linux/poll_window.h"

namespace {

using platform_user::poll_window;
using namespace std::chrono_literals;

constexpr auto window = 50us;

// How many of `blocks` further blocks would poll.
unsigned polls_among(poll_window& policy, unsigned blocks, std::chrono::nanoseconds each_lasting) {
    unsigned polled = 0;
    for (unsigned i = 0; i < blocks; ++i) {
        if (policy.worth_polling()) ++polled;
        policy.note(each_lasting);
    }
    return polled;
}

TEST(poll_window, polls_only_where_answers_have_lately_come_within_the_window) {
    const struct {
        const char* name;
        std::vector<std::chrono::nanoseconds> history;  // the waits before
        bool polls;
    } cases[] = {
        {"a fresh thread", {}, true},
        {"answers within the window", {20us, 30us, 10us, 40us}, true},
        {"disk reads slower than the window", {300us, 250us, 400us, 280us}, false},
        {"one slow wait among quick ones", {10us, 10us, 10us, 900us}, true},
        {"a long idle, then two quick answers", {10us, 10us, 3s, 10us, 10us}, true},
        {"a long idle after a run of slow waits", {300us, 300us, 300us, 3s}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        poll_window policy{window};
        for (auto waited : c.history) policy.note(waited);
        EXPECT_EQ(policy.worth_polling(), c.polls);
    }
}

TEST(poll_window, a_kind_that_stopped_polling_still_probes_now_and_then_and_returns_when_answers_are_quick) {
    poll_window policy{window};
    polls_among(policy, 8, 400us);
    const unsigned probes = polls_among(policy, 64, 400us);
    EXPECT_GT(probes, 0u) << "never polls again, so it could never see answers become quick";
    EXPECT_LT(probes, 16u) << "still polls for waits that always outlast the window";

    // Answers come at 20 us now: a block that polls sees 20 us, one that
    // sleeps sees the wake-up on top.
    unsigned polled_lately = 0;
    for (unsigned i = 0; i < 128; ++i) {
        const bool polls = policy.worth_polling();
        policy.note(polls ? 20us : 70us);
        if (i >= 96 && polls) ++polled_lately;
    }
    EXPECT_EQ(polled_lately, 32u) << "polling did not come back for answers that are quick again";
}

}  // namespace
