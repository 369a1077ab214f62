// IRQL is a per-thread number here: raising it does not mask anything, but
// every rule that depends on it is checked against it.
#include <atomic>

#include "platform/kernel/linux/kernel_internal.h"

namespace ostrel::kernel::detail {

thread_state& current_thread() {
    static std::atomic<uint64_t> next_id{1};
    thread_local thread_state state;
    if (state.id == 0) state.id = next_id.fetch_add(1, std::memory_order_relaxed);
    return state;
}

}  // namespace ostrel::kernel::detail

using ostrel::kernel::detail::current_thread;
using ostrel::kernel::detail::violation;

extern "C" KIRQL NTAPI KeGetCurrentIrql(VOID) {
    return current_thread().irql;
}

extern "C" KIRQL NTAPI KfRaiseIrql(KIRQL NewIrql) {
    auto& self = current_thread();
    if (NewIrql < self.irql)
        violation(ostrel::kernel::control::irql_not_greater_or_equal, self.irql, "KeRaiseIrql to an IRQL below the current one",
                  "KfRaiseIrql", KERNEL_CALLER());
    KIRQL old = self.irql;
    self.irql = NewIrql;
    return old;
}

extern "C" VOID NTAPI KeLowerIrql(KIRQL NewIrql) {
    auto& self = current_thread();
    if (NewIrql > self.irql)
        violation(ostrel::kernel::control::irql_not_greater_or_equal, self.irql, "KeLowerIrql to an IRQL above the current one",
                  "KeLowerIrql", KERNEL_CALLER());
    if (NewIrql < DISPATCH_LEVEL && self.held_count > 0)
        violation(ostrel::kernel::control::driver_verifier_detected_violation, self.irql,
                  "IRQL lowered below DISPATCH_LEVEL while a spin lock is held", "KeLowerIrql", KERNEL_CALLER());
    self.irql = NewIrql;
}

namespace ostrel::kernel::control {

unsigned spin_locks_held() {
    return current_thread().held_count;
}

void check_routine_return(const char* routine, KIRQL expected_irql, unsigned expected_locks_held) {
    auto& self = current_thread();
    if (self.held_count > expected_locks_held) {
        std::string rule = std::string(routine) + " returned with a spin lock held";
        violation(driver_verifier_detected_violation, self.held_count, rule, routine, KERNEL_CALLER());
    }
    if (self.irql != expected_irql) {
        std::string rule = std::string(routine) + " returned at IRQL " + std::to_string(self.irql) + " instead of " +
                           std::to_string(expected_irql);
        violation(driver_verifier_detected_violation, self.irql, rule, routine, KERNEL_CALLER());
    }
}

}  // namespace ostrel::kernel::control
