#include "platform/port/signal_counter.h"

#include "platform/kernel/linux/futex_waiters.h"

namespace ostrel::port {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

// A waiter that sees the bump may destroy the counter at once (a completion
// on its stack), so bump() touches nothing of it after the increment: the
// sleepers are counted in the shared waiter table.
void signal_counter::bump() {
    const void* word = &count_;
    count_.fetch_add(1, std::memory_order_seq_cst);
    ostrel::kernel::futex_waiters::wake(word, true);
}

bool signal_counter::wait_for_change(uint32_t seen, const std::chrono::steady_clock::time_point* deadline) const {
    for (;;) {
        if (count_.load(std::memory_order_acquire) != seen) return true;
        if (!ostrel::kernel::futex_waiters::wait_while(&count_, seen, deadline)) return false;
    }
}

}  // namespace ostrel::port
