#include "engine/kept_error.h"

#include <exception>
#include <utility>

#include "channel/scsi_adapter.h"

namespace {
// Per thread: each thread's completion routines run only in its own waits.
thread_local std::exception_ptr kept;
}  // namespace

void kept_error::keep_current() noexcept {
    if (!kept) kept = std::current_exception();
    // The fetch whose wait ran the routine would otherwise go on waiting,
    // for ever on an idle disk.
    scsi_adapter::abandon_fetch();
}

void kept_error::rethrow() {
    if (!kept) return;
    std::exception_ptr error = std::exchange(kept, nullptr);
    scsi_adapter::withdraw_abandon();
    std::rethrow_exception(error);
}
