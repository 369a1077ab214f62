#include "engine/kept_error.h"

#include <exception>
#include <utility>

namespace {
// Per thread: each thread's completion routines run only in its own waits.
thread_local std::exception_ptr kept;
}  // namespace

void kept_error::keep_current() noexcept {
    if (!kept) kept = std::current_exception();
}

void kept_error::rethrow() {
    if (!kept) return;
    std::exception_ptr error = std::exchange(kept, nullptr);
    std::rethrow_exception(error);
}
