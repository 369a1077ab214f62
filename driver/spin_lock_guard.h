// Holds a spin lock, at DISPATCH_LEVEL, for the rest of the scope; the
// previous IRQL comes back when the guard goes.
#pragma once

#include "platform/kernel/storport.h"

namespace ostrel {

class spin_lock_guard {
public:
    explicit spin_lock_guard(PKSPIN_LOCK lock) : lock_(lock), old_irql_(KeAcquireSpinLockRaiseToDpc(lock)) {}
    ~spin_lock_guard() { KeReleaseSpinLock(lock_, old_irql_); }
    spin_lock_guard(const spin_lock_guard&) = delete;
    spin_lock_guard& operator=(const spin_lock_guard&) = delete;

private:
    PKSPIN_LOCK lock_;
    KIRQL old_irql_;
};

}  // namespace ostrel
