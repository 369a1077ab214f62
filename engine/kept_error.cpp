#include "engine/kept_error.h"

#include <exception>
#include <new>
#include <type_traits>

#include "channel/scsi_adapter.h"

namespace {

// Per thread: each thread's completion routines run only in its own waits.
//
// The thread_local is raw storage, not an exception_ptr: in the mingw-w64
// build a thread_local with a destructor corrupts the heap when its thread
// ends while others run (by all signs its emulated storage is freed before
// the destructor reads it). A kept error is always rethrown before serving
// ends; one that a thread never collects is released with nothing, and
// leaks.
struct kept_slot {
    alignas(std::exception_ptr) unsigned char storage[sizeof(std::exception_ptr)];
    bool holds;

    std::exception_ptr& error() { return *std::launder(reinterpret_cast<std::exception_ptr*>(storage)); }
};
static_assert(std::is_trivially_destructible_v<kept_slot>);

thread_local kept_slot kept{};

}  // namespace

void kept_error::keep_current() noexcept {
    if (!kept.holds) {
        new (kept.storage) std::exception_ptr(std::current_exception());
        kept.holds = true;
    }
    // The fetch whose wait ran the routine would otherwise go on waiting,
    // for ever on an idle disk.
    scsi_adapter::abandon_fetch();
}

void kept_error::rethrow() {
    if (!kept.holds) return;
    std::exception_ptr error = std::move(kept.error());
    kept.error().~exception_ptr();
    kept.holds = false;
    scsi_adapter::withdraw_abandon();
    std::rethrow_exception(error);
}
