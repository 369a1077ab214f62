// Whether a thread's polls pay (the policy's payoff): fed the outcomes of
// polls that a serving thread meets.
#include <gtest/gtest.h>

#include <vector>

#include "platform/shared/poll_policy.h"

namespace ostrel::platform::testing {

namespace {

using poll_window = ostrel::poll_policy::payoff;

constexpr bool answered = true, timed_out = false;

// Runs `blocks` blocks whose polls end with `outcome`; how many polled.
unsigned polls_among(poll_window& policy, unsigned blocks, bool outcome) {
    unsigned polled = 0;
    for (unsigned i = 0; i < blocks; ++i)
        if (policy.worth_polling()) {
            ++polled;
            policy.note_poll(outcome);
        }
    return polled;
}

// `pattern` `times` over, then `last`.
std::vector<bool> repeated(const std::vector<bool>& pattern, unsigned times, const std::vector<bool>& last = {}) {
    std::vector<bool> all;
    for (unsigned i = 0; i < times; ++i) all.insert(all.end(), pattern.begin(), pattern.end());
    all.insert(all.end(), last.begin(), last.end());
    return all;
}

TEST(poll_payoff, polls_while_enough_of_its_polls_have_been_answered) {
    const struct {
        const char* name;
        std::vector<bool> history;  // the outcomes of the polls before
        bool polls;
    } cases[] = {
        {"a fresh thread", {}, true},
        {"answers within the window", {answered, answered, answered, answered}, true},
        {"one poll in vain among answered ones", {answered, answered, timed_out, answered, answered}, true},
        {"disk reads that outlast the window", repeated({timed_out}, 12), false},
        {"every other poll in vain", repeated({timed_out, answered}, 6), true},
        {"one poll in three answered", repeated({timed_out, answered, timed_out}, 6), true},
        {"one poll in eight answered", repeated({answered, timed_out, timed_out, timed_out, timed_out, timed_out,
                                                 timed_out, timed_out},
                                                3),
         false},
        {"a probe answered after a run in vain", repeated({timed_out}, 12, {answered}), true},
        {"in vain again right after that probe", repeated({timed_out}, 12, {answered, timed_out}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        poll_window policy;
        for (bool outcome : c.history) policy.note_poll(outcome);
        EXPECT_EQ(policy.worth_polling(), c.polls);
    }
}

TEST(poll_payoff, on_two_cpus_polling_has_to_be_answered_more_often_to_stay) {
    const struct {
        const char* name;
        std::vector<bool> history;
        bool polls_on_many, polls_on_two;
    } cases[] = {
        {"answers within the window", repeated({answered}, 8), true, true},
        {"every other poll in vain", repeated({timed_out, answered}, 6), true, true},
        {"one poll in three answered", repeated({timed_out, answered, timed_out}, 6), true, false},
        {"disk reads that outlast the window", repeated({timed_out}, 12), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        poll_window many, two{true};
        for (bool outcome : c.history) {
            many.note_poll(outcome);
            two.note_poll(outcome);
        }
        EXPECT_EQ(many.worth_polling(), c.polls_on_many);
        EXPECT_EQ(two.worth_polling(), c.polls_on_two);
    }
}

TEST(poll_payoff, a_kind_that_stopped_polling_probes_now_and_then_and_polls_again_once_answers_come) {
    poll_window policy;
    polls_among(policy, 32, timed_out);
    const unsigned blocks = 10 * poll_window::probe_interval;
    const unsigned probes = polls_among(policy, blocks, timed_out);
    EXPECT_GE(probes, blocks / poll_window::probe_interval - 1)
        << "never polls again, so it could never see answers become quick";
    EXPECT_LE(probes, blocks / poll_window::probe_interval + 1) << "still polls for what always outlasts the window";

    // Answers come within the window now: the next probe sees it, and polling returns.
    polls_among(policy, poll_window::probe_interval, answered);
    EXPECT_EQ(polls_among(policy, 32, answered), 32u) << "polling did not come back for answers that are quick again";
}

}  // namespace

}  // namespace ostrel::platform::testing
