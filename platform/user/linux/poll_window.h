// Whether a thread should poll before it sleeps: only where what it waits
// for has lately come within the polling window. Polling for something that
// takes longer (a disk read of a few hundred microseconds, the next command
// at depth 1) costs the whole window in CPU and gains nothing, and on a busy
// machine it takes the CPU from the very threads that would answer.
#pragma once

#include <algorithm>
#include <chrono>

namespace platform_user {

class poll_window {
public:
    using duration = std::chrono::nanoseconds;

    explicit poll_window(duration window) : window_(window) {}

    // Now and then a block polls all the same: a wait measured while
    // sleeping includes the wake-up, so only a poll sees that answers have
    // become quick again.
    bool worth_polling() {
        if (typical_ < window_) return true;
        return ++skipped_ % probe_interval == 0;
    }

    // One block of this kind lasted `waited` (polling and sleeping, until
    // the thread had something to do). A long idle counts as twice the
    // window, so that quick answers after it soon bring polling back; a
    // quick answer weighs more than a slow one, since a wait measured
    // through a sleep looks slower than it was.
    void note(duration waited) {
        const duration sample = std::min(waited, 2 * window_);
        typical_ += (sample - typical_) / (sample < window_ ? quick_weight : slow_weight);
    }

private:
    static constexpr int quick_weight = 2;
    static constexpr int slow_weight = 4;
    static constexpr unsigned probe_interval = 16;

    duration window_;
    duration typical_{0};
    unsigned skipped_ = 0;
};

}  // namespace platform_user
