// Errors raised inside the image store's completion routines.
//
// A completion routine is called by the operating system from inside an
// alertable wait; an exception must not unwind through the system's frames
// (on Windows that is undefined). The routine keeps the error instead, and the
// engine rethrows it as soon as the wait in which the routine ran has returned
// to engine code, so it ends serving as if it had been raised in the loop.
// Keeping an error also abandons the fetch in whose wait the routine runs
// (scsi_adapter::abandon_fetch): a fetch returns only with a command, and
// on an idle disk none may ever come.
#pragma once

namespace kept_error {

// Called from a catch block: keeps the exception in flight for the serving
// thread, unless an earlier one is already kept (the first error wins), and
// abandons the fetch that waits.
void keep_current() noexcept;

// Rethrows the kept error, if any, and forgets it and the fetch's abandon.
void rethrow();

// Runs one alertable wait of the engine (a fetch, a complete, a drain sleep).
// A kept error comes first, since it happened inside the wait; otherwise the
// wait's own error, if any, passes.
template <class Wait>
void around_wait(Wait&& wait) {
    try {
        wait();
    } catch (...) {
        rethrow();
        throw;
    }
    rethrow();
}

}  // namespace kept_error
