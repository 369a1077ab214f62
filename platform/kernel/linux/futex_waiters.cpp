#include "platform/kernel/linux/futex_waiters.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace futex_waiters {
namespace {

constexpr std::size_t buckets = 256;
std::atomic<std::uint32_t> sleeper_counts[buckets];

// How long a waiter polls its word before it sleeps. Long enough for a
// thread that hands work to another and waits for the answer (a command
// through the driver's worker) to see it without a wake-up; short enough
// that an idle waiter costs nothing measurable.
constexpr std::chrono::microseconds poll_window{20};

std::atomic<std::uint32_t>& sleepers(const void* word) {
    return sleeper_counts[(reinterpret_cast<std::uintptr_t>(word) >> 3) % buckets];
}

std::uint32_t load(const void* word, std::memory_order order) {
    return std::atomic_ref<std::uint32_t>(*const_cast<std::uint32_t*>(static_cast<const std::uint32_t*>(word)))
        .load(order);
}

// A command passes through four threads that hand it on and wait (the
// host's caller, the driver's worker, the connection's thread, kelvad's
// serving thread). With fewer CPUs than that a thread that polls takes the
// CPU from one it waits for, so it sleeps at once instead.
constexpr int cpus_to_poll = 4;

bool enough_cpus() {
    static const bool enough = [] {
        cpu_set_t allowed;
        return sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) >= cpus_to_poll;
    }();
    return enough;
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// True when the word changed while polling.
bool poll_briefly(const void* word, std::uint32_t unchanged) {
    if (!enough_cpus()) return false;
    const auto until = std::chrono::steady_clock::now() + poll_window;
    for (unsigned round = 1;; ++round) {
        if (load(word, std::memory_order_acquire) != unchanged) return true;
        if (round % 16 == 0 && std::chrono::steady_clock::now() >= until) return false;
        cpu_relax();
    }
}

}  // namespace

bool wait_while(const void* word, std::uint32_t unchanged, const std::chrono::steady_clock::time_point* deadline) {
    if (poll_briefly(word, unchanged)) return true;
    timespec relative{};
    if (deadline) {
        auto left = *deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return false;
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        relative = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    }
    // Counting the sleeper before the last look pairs with the changer's
    // change-then-look, so a wake-up is never lost (both seq_cst).
    auto& counted = sleepers(word);
    counted.fetch_add(1, std::memory_order_seq_cst);
    if (load(word, std::memory_order_seq_cst) == unchanged)
        syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, unchanged, deadline ? &relative : nullptr, nullptr, 0);
    counted.fetch_sub(1, std::memory_order_seq_cst);
    return true;
}

void wake(const void* word, bool all) {
    if (sleepers(word).load(std::memory_order_seq_cst) == 0) return;
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, all ? INT_MAX : 1, nullptr, nullptr, 0);
}

}  // namespace futex_waiters
