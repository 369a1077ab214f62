// A wake-up another thread can send to a thread that polls: an eventfd that
// `signal` makes readable and `drain` makes quiet again. Signals before a
// drain fold into one.
#pragma once

#include "net/unique_fd.h"

namespace ostrel::net {

class wake_event {
public:
    // Throws std::system_error when no eventfd can be made.
    wake_event();

    // Any thread; never blocks, never fails in a way the caller could act on
    // (a saturated counter is already readable).
    void signal() noexcept;

    // Takes every signal so far; true when there was one.
    bool drain() noexcept;

    // What to poll for POLLIN.
    int fd() const noexcept { return fd_.get(); }

private:
    unique_fd fd_;
};

}  // namespace ostrel::net
