// Spin locks that really spin, on std::atomic over the 8 bytes of the
// KSPIN_LOCK. The lock word holds the owner's thread id, so recursion and a
// release by a non-owner are caught.
#include <atomic>
#include <thread>

#include "platform/kernel/linux/kernel_internal.h"

using ostrel::kernel::detail::current_thread;
using ostrel::kernel::detail::violation;

namespace {

std::atomic_ref<KSPIN_LOCK> word(PKSPIN_LOCK lock) {
    return std::atomic_ref<KSPIN_LOCK>(*lock);
}

void acquire(PKSPIN_LOCK lock, const char* routine, const void* caller) {
    auto& self = current_thread();
    auto owner = word(lock);
    if (owner.load(std::memory_order_relaxed) == self.id)
        violation(ostrel::kernel::control::spin_lock_already_owned, reinterpret_cast<ULONG_PTR>(lock),
                  "acquiring a spin lock that this thread already holds", routine, caller);
    if (self.held_count == ostrel::kernel::detail::thread_state::max_held_locks)
        violation(ostrel::kernel::control::driver_verifier_detected_violation, self.held_count,
                  "too many spin locks held at once", routine, caller);
    unsigned spins = 0;
    for (;;) {
        KSPIN_LOCK expected = 0;
        if (owner.compare_exchange_weak(expected, self.id, std::memory_order_acquire, std::memory_order_relaxed)) break;
        // A user-space owner can be preempted while it holds the lock.
        if (++spins % 64 == 0)
            std::this_thread::yield();
        else
            __builtin_ia32_pause();
    }
    self.held_locks[self.held_count++] = lock;
}

void release(PKSPIN_LOCK lock, const char* routine, const void* caller) {
    auto& self = current_thread();
    auto owner = word(lock);
    if (owner.load(std::memory_order_relaxed) != self.id)
        violation(ostrel::kernel::control::spin_lock_not_owned, reinterpret_cast<ULONG_PTR>(lock),
                  "releasing a spin lock that this thread does not hold", routine, caller);
    for (unsigned i = 0; i < self.held_count; ++i) {
        if (self.held_locks[i] != lock) continue;
        self.held_locks[i] = self.held_locks[--self.held_count];
        break;
    }
    owner.store(0, std::memory_order_release);
}

}  // namespace

extern "C" VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    *SpinLock = 0;
}

extern "C" KIRQL NTAPI KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
    auto& self = current_thread();
    if (self.irql > DISPATCH_LEVEL)
        violation(ostrel::kernel::control::irql_not_less_or_equal, self.irql, "acquiring a spin lock above DISPATCH_LEVEL",
                  "KeAcquireSpinLockRaiseToDpc", KERNEL_CALLER());
    acquire(SpinLock, "KeAcquireSpinLockRaiseToDpc", KERNEL_CALLER());
    KIRQL old = self.irql;
    self.irql = DISPATCH_LEVEL;
    return old;
}

extern "C" VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    auto& self = current_thread();
    if (self.irql != DISPATCH_LEVEL)
        violation(ostrel::kernel::control::irql_not_dispatch_level, self.irql,
                  "releasing a spin lock at an IRQL other than DISPATCH_LEVEL", "KeReleaseSpinLock", KERNEL_CALLER());
    if (NewIrql > DISPATCH_LEVEL)
        violation(ostrel::kernel::control::irql_not_greater_or_equal, NewIrql,
                  "releasing a spin lock to an IRQL above DISPATCH_LEVEL", "KeReleaseSpinLock", KERNEL_CALLER());
    release(SpinLock, "KeReleaseSpinLock", KERNEL_CALLER());
    if (NewIrql < DISPATCH_LEVEL && self.held_count > 0)
        violation(ostrel::kernel::control::driver_verifier_detected_violation, NewIrql,
                  "IRQL lowered below DISPATCH_LEVEL while a spin lock is held", "KeReleaseSpinLock", KERNEL_CALLER());
    self.irql = NewIrql;
}

extern "C" VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    auto& self = current_thread();
    if (self.irql < DISPATCH_LEVEL)
        violation(ostrel::kernel::control::irql_not_greater_or_equal, self.irql,
                  "KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL", "KeAcquireSpinLockAtDpcLevel", KERNEL_CALLER());
    acquire(SpinLock, "KeAcquireSpinLockAtDpcLevel", KERNEL_CALLER());
}

extern "C" VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    auto& self = current_thread();
    if (self.irql < DISPATCH_LEVEL)
        violation(ostrel::kernel::control::irql_not_dispatch_level, self.irql,
                  "releasing a spin lock at an IRQL other than DISPATCH_LEVEL", "KeReleaseSpinLockFromDpcLevel",
                  KERNEL_CALLER());
    release(SpinLock, "KeReleaseSpinLockFromDpcLevel", KERNEL_CALLER());
}
