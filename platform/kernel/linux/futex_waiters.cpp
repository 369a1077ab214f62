#include "platform/kernel/linux/futex_waiters.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

#include "platform/shared/adaptive_poll.h"

namespace ostrel::kernel::futex_waiters {
namespace {

constexpr std::size_t bucket_count = 256;

struct bucket {
    std::atomic<std::uint32_t> sleepers;
    // One more than the CPU the last waker of one of the bucket's words ran
    // on (0: none yet): a hint for may_poll, nothing more.
    std::atomic<std::int32_t> waker_cpu;
};
bucket buckets[bucket_count];

bucket& bucket_of(const void* word) {
    return buckets[(reinterpret_cast<std::uintptr_t>(word) >> 3) % bucket_count];
}

// Each thread's own record of how its last wait went (adaptive_poll.h).
thread_local ostrel::adaptive_poll::window poll_window;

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

// Not where the word's last waker ran: a thread woken by this one is often
// put on its waker's CPU, and would not run there until the poll gave up.
bool may_poll(const bucket& counted) {
    if (!enough_cpus()) return false;
    const int cpu = sched_getcpu();
    return cpu < 0 || counted.waker_cpu.load(std::memory_order_relaxed) != cpu + 1;
}

void note_waker_cpu(bucket& counted) {
    const int cpu = sched_getcpu() + 1;
    if (counted.waker_cpu.load(std::memory_order_relaxed) != cpu)
        counted.waker_cpu.store(cpu, std::memory_order_relaxed);
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// True when the word changed while polling, until `until` (or until the
// thread finds it was preempted, which also makes its next poll brief).
bool poll(const void* word, std::uint32_t unchanged, ostrel::adaptive_poll::clock::time_point began,
          ostrel::adaptive_poll::clock::time_point until) {
    ostrel::adaptive_poll::poll_clock timing(began, until);
    for (unsigned round = 1;; ++round) {
        if (load(word, std::memory_order_acquire) != unchanged) return true;
        if (round % 16 == 0) {
            const auto verdict = timing.look(ostrel::adaptive_poll::clock::now());
            if (verdict == ostrel::adaptive_poll::poll_clock::verdict::preempted) poll_window.preempted();
            if (verdict != ostrel::adaptive_poll::poll_clock::verdict::go_on) return false;
        }
        cpu_relax();
    }
}

// Sleeps on the futex until the word may have changed; false once the
// deadline has passed.
bool sleep(const void* word, std::uint32_t unchanged, bucket& counted,
           const ostrel::adaptive_poll::clock::time_point* deadline) {
    timespec relative{};
    if (deadline) {
        auto left = *deadline - ostrel::adaptive_poll::clock::now();
        if (left <= ostrel::adaptive_poll::clock::duration::zero()) return false;
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        relative = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    }
    // Counting the sleeper before the last look pairs with the changer's
    // change-then-look, so a wake-up is never lost (both seq_cst).
    counted.sleepers.fetch_add(1, std::memory_order_seq_cst);
    if (load(word, std::memory_order_seq_cst) == unchanged)
        syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, unchanged, deadline ? &relative : nullptr, nullptr, 0);
    counted.sleepers.fetch_sub(1, std::memory_order_seq_cst);
    return true;
}

}  // namespace

bool wait_while(const void* word, std::uint32_t unchanged, const std::chrono::steady_clock::time_point* deadline) {
    auto& counted = bucket_of(word);
    const auto began = ostrel::adaptive_poll::clock::now();
    bool answered = false;
    bool in_time = true;
    const bool polling = may_poll(counted);
    if (polling && poll_window.nap() != ostrel::adaptive_poll::clock::duration::zero()) {
        // Woken at once by an answer that comes during the nap.
        const auto nap_end = ostrel::adaptive_poll::poll_until(began, poll_window.nap(), deadline);
        sleep(word, unchanged, counted, &nap_end);
        answered = load(word, std::memory_order_acquire) != unchanged;
    }
    const auto poll_began = ostrel::adaptive_poll::clock::now();
    if (answered || (polling && poll(word, unchanged, poll_began,
                                     ostrel::adaptive_poll::poll_until(poll_began, poll_window.next(), deadline)))) {
        answered = true;
    } else {
        in_time = sleep(word, unchanged, counted, deadline);
        answered = in_time && load(word, std::memory_order_acquire) != unchanged;
    }
    poll_window.waited(began, ostrel::adaptive_poll::clock::now(), answered);
    return in_time;
}

void wake(const void* word, bool all) {
    auto& counted = bucket_of(word);
    note_waker_cpu(counted);
    if (counted.sleepers.load(std::memory_order_seq_cst) == 0) return;
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, all ? INT_MAX : 1, nullptr, nullptr, 0);
}

bool polls_long() {
    return poll_window.flowing();
}

}  // namespace ostrel::kernel::futex_waiters
