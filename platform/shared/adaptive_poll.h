// How long a waiting thread polls before it sleeps, from how its recent
// waits went. While work flows (the last wait was answered, within a quiet
// spell) the thread polls long enough to see the next hand-off of a command
// at depth 1 without being put to sleep and woken (each costs tens of
// microseconds here). An answer that came later than the poll (one slow
// disk transfer) does not end the flow: were it to, the next command would
// find every thread on its way asleep. Once a wait has timed out, or was
// answered only after a quiet spell, the thread polls only briefly, so a
// quiet thread costs one short poll and then nothing.
//
// A thread whose recent waits all took longer than a wake-up costs first
// naps (sleeps until shortly before the earliest of them would have been
// answered, woken at once by an earlier answer) and polls only from there:
// what it waits for is as quick to see, for the CPU of the poll's tail.
// Polling is bounded by the wait's own deadline too, and given up as soon as
// the poller finds it was put off its CPU meanwhile: the CPUs are taken,
// and the thread it waits for may be one of those waiting for one.
#pragma once

#include <chrono>

namespace ostrel::adaptive_poll {

using clock = std::chrono::steady_clock;

// Covers one command's round trip through the host and kelvad at depth 1.
inline constexpr std::chrono::microseconds flowing_window{200};
// After a quiet spell: a hand-off already under way is still seen.
inline constexpr std::chrono::microseconds quiet_window{10};
// An answer later than this ends the flow: nothing was under way.
inline constexpr std::chrono::microseconds quiet_spell{2000};
// A nap ends this long before the earliest recent answer: a timer's slack
// and the wake-up after it.
inline constexpr std::chrono::microseconds nap_lead{100};
// A nap shorter than this is not worth its wake-up: the thread polls.
inline constexpr std::chrono::microseconds shortest_nap{50};
// A gap this long between two looks of a poll (a few hundred nanoseconds
// apart when the thread runs) means it was preempted.
inline constexpr std::chrono::microseconds preempted_gap{30};

class window {
public:
    window() = default;
    window(clock::duration quiet, clock::duration flowing) : quiet_(quiet), flowing_window_(flowing) {}

    // How long the next wait polls.
    clock::duration next() const { return flowing_ ? flowing_window_ : quiet_; }
    bool flowing() const { return flowing_; }
    // How long the next wait may sleep before it polls (zero: it polls at
    // once): while work flows, the earliest of the recent answers less the
    // lead.
    clock::duration nap() const {
        if (!flowing_ || answers_ < recent) return clock::duration::zero();
        clock::duration earliest = answered_after_[0];
        for (const auto each : answered_after_) earliest = each < earliest ? each : earliest;
        const clock::duration nap = earliest - nap_lead;
        return nap >= shortest_nap ? nap : clock::duration::zero();
    }

    // After a wait that began at `began`: `answered` when what it waited for
    // came (false: it timed out or was given up).
    void waited(clock::time_point began, clock::time_point ended, bool answered) {
        const clock::duration took = ended - began;
        flowing_ = answered && !preempted_ && took <= quiet_spell;
        preempted_ = false;
        if (!flowing_) {
            answers_ = 0;  // a new flow learns its own pace
            return;
        }
        answered_after_[answers_ % recent] = took;
        ++answers_;
    }
    // The wait's poll found its thread preempted: the next poll is brief,
    // however the wait ends.
    void preempted() { preempted_ = true; }

private:
    static constexpr unsigned recent = 4;  // answers a nap is judged by
    clock::duration quiet_ = quiet_window;
    clock::duration flowing_window_ = flowing_window;
    bool flowing_ = false;
    bool preempted_ = false;
    clock::duration answered_after_[recent]{};
    unsigned answers_ = 0;
};

// Times one poll: whether it should go on at `now`, its previous look
// having been at the last call. Without `preemption_ends_poll` only the
// window counts.
class poll_clock {
public:
    poll_clock(clock::time_point began, clock::time_point until, bool preemption_ends_poll = true)
        : last_(began), until_(until), preemption_ends_poll_(preemption_ends_poll) {}
    enum class verdict { go_on, window_over, preempted };
    verdict look(clock::time_point now) {
        if (preemption_ends_poll_ && now - last_ >= preempted_gap) return verdict::preempted;
        last_ = now;
        return now >= until_ ? verdict::window_over : verdict::go_on;
    }

private:
    clock::time_point last_;
    clock::time_point until_;
    bool preemption_ends_poll_;
};

// The end of a poll that starts now: the window, or the wait's deadline if
// that comes first.
inline clock::time_point poll_until(clock::time_point now, clock::duration window, const clock::time_point* deadline) {
    const clock::time_point until = now + window;
    return deadline != nullptr && *deadline < until ? *deadline : until;
}

}  // namespace ostrel::adaptive_poll
