// How long a waiting thread polls before it sleeps, from how its last wait
// went. While work flows (the last wait was answered within the long
// window) the thread polls long enough to see the next hand-off of a command
// at depth 1 without being put to sleep and woken (each costs tens of
// microseconds here); once a wait has gone unanswered that long, the thread
// polls only briefly, so a quiet thread costs one short poll and then nothing.
// Polling is bounded by the wait's own deadline too, and given up as soon as
// the poller finds it was put off its CPU meanwhile: the CPUs are taken,
// and the thread it waits for may be one of those waiting for one.
#pragma once

#include <chrono>

namespace adaptive_poll {

using clock = std::chrono::steady_clock;

// Covers one command's round trip through the host and kelvad at depth 1.
inline constexpr std::chrono::microseconds flowing_window{200};
// After a quiet spell: a hand-off already under way is still seen.
inline constexpr std::chrono::microseconds quiet_window{10};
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

    // After a wait that began at `began`: `answered` when what it waited for
    // came (false: it timed out or was given up).
    void waited(clock::time_point began, clock::time_point ended, bool answered) {
        flowing_ = answered && !preempted_ && ended - began <= flowing_window_;
        preempted_ = false;
    }
    // The wait's poll found its thread preempted: the next poll is brief,
    // however the wait ends.
    void preempted() { preempted_ = true; }

private:
    clock::duration quiet_ = quiet_window;
    clock::duration flowing_window_ = flowing_window;
    bool flowing_ = false;
    bool preempted_ = false;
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

}  // namespace adaptive_poll
