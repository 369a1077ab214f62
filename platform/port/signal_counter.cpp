#include "platform/port/signal_counter.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace ostrel_host {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

namespace {

uint32_t* futex_word(const std::atomic<uint32_t>& value) {
    return reinterpret_cast<uint32_t*>(const_cast<std::atomic<uint32_t>*>(&value));
}

// A waiter that sees the bump may destroy the counter at once (a completion
// on its stack), so bump() touches nothing of it after the increment: the
// sleepers are counted in buckets keyed by address.
constexpr size_t sleeper_buckets = 256;
std::atomic<uint32_t> sleeper_counts[sleeper_buckets];

std::atomic<uint32_t>& sleepers(const void* counter) {
    return sleeper_counts[(reinterpret_cast<uintptr_t>(counter) >> 3) % sleeper_buckets];
}

}  // namespace

void signal_counter::bump() {
    uint32_t* word = futex_word(count_);
    auto& waiting = sleepers(this);
    count_.fetch_add(1, std::memory_order_seq_cst);
    if (waiting.load(std::memory_order_seq_cst))
        syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

bool signal_counter::wait_for_change(uint32_t seen, const std::chrono::steady_clock::time_point* deadline) const {
    for (;;) {
        if (count_.load(std::memory_order_acquire) != seen) return true;
        timespec relative{};
        if (deadline) {
            auto left = *deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return false;
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            relative = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
        }
        sleepers(this).fetch_add(1, std::memory_order_seq_cst);
        if (count_.load(std::memory_order_seq_cst) == seen)
            syscall(SYS_futex, futex_word(count_), FUTEX_WAIT_PRIVATE, seen, deadline ? &relative : nullptr, nullptr, 0);
        sleepers(this).fetch_sub(1, std::memory_order_seq_cst);
    }
}

}  // namespace ostrel_host
