#include "platform/kernel/linux/futex_waiters.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

#include "platform/shared/poll_policy.h"

namespace ostrel::kernel::futex_waiters {
namespace {

constexpr std::size_t bucket_count = 256;

namespace policy = ostrel::poll_policy;

struct bucket {
    std::atomic<std::uint32_t> sleepers;
    // The CPU the last waker of one of the bucket's words ran on (-1: none
    // yet): a hint for the policy, nothing more.
    std::atomic<std::int32_t> waker_cpu{-1};
};
bucket buckets[bucket_count];

bucket& bucket_of(const void* word) {
    return buckets[(reinterpret_cast<std::uintptr_t>(word) >> 3) % bucket_count];
}

// The words polled now, one an entry: of a contended lock's waiters one
// polls, the rest sleep (poll_policy.h). Keyed by a hash that mixes the
// address's high bits too: waits on the stack of threads alike (the
// callers of several disks) sit at one offset of stacks that are aligned
// alike, and must not take each other's entry. Another word in an entry
// (a rare collision) does not stop a poll: only the same word does.
constexpr unsigned polled_word_bits = 10;
std::atomic<const void*> polled_words[1u << polled_word_bits];

std::atomic<const void*>& polled_entry(const void* word) {
    return polled_words[(reinterpret_cast<std::uintptr_t>(word) * 0x9E3779B97F4A7C15ull) >> (64 - polled_word_bits)];
}

bool long_polls() {
    return cpu_affinity::allowed_cpus() >= policy::cpus_for_long_polls;
}

// Each thread's own record of how its last wait went (poll_policy.h): with
// too few CPUs for a thread at each hop, its polls stay brief.
thread_local policy::flow poll_flow{policy::quiet_window,
                                    long_polls() ? policy::clock::duration(policy::flowing_window)
                                                 : policy::clock::duration(policy::quiet_window)};

std::uint32_t load(const void* word, std::memory_order order) {
    return std::atomic_ref<std::uint32_t>(*const_cast<std::uint32_t*>(static_cast<const std::uint32_t*>(word)))
        .load(order);
}

// The right to poll one wait, from the policy: a slot of the process's, and
// the only poller of the word, while it is held.
class poll_right {
public:
    poll_right(const void* word, const bucket& counted) {
        const void* polled = polled_entry(word).load(std::memory_order_relaxed);
        if (polled == nullptr) {
            entry_ = &polled_entry(word);
            // On failure `polled` is who took the entry meanwhile.
            claimed_ = entry_->compare_exchange_strong(polled, word, std::memory_order_acquire, std::memory_order_relaxed);
        }
        const int cpu = sched_getcpu();
        const policy::situation now{cpu_affinity::allowed_cpus(), policy::process_slots().polling_now(),
                                    !claimed_ && polled == word ? 1 : 0,
                                    cpu >= 0 && counted.waker_cpu.load(std::memory_order_relaxed) == cpu};
        held_ = policy::may_poll(now) && policy::process_slots().try_take();
        if (!held_) release_entry();
    }
    ~poll_right() {
        if (held_) policy::process_slots().give_back();
        release_entry();
    }
    poll_right(const poll_right&) = delete;
    poll_right& operator=(const poll_right&) = delete;
    explicit operator bool() const { return held_; }

private:
    void release_entry() {
        if (claimed_) entry_->store(nullptr, std::memory_order_release);
        claimed_ = false;
    }
    std::atomic<const void*>* entry_ = nullptr;
    bool claimed_ = false;
    bool held_ = false;
};

void note_waker_cpu(bucket& counted) {
    const int cpu = sched_getcpu();
    if (counted.waker_cpu.load(std::memory_order_relaxed) != cpu) counted.waker_cpu.store(cpu, std::memory_order_relaxed);
}

// True when the word changed while polling, until `until` (or until the
// thread finds it was preempted, which also makes its next poll brief).
bool poll(const void* word, std::uint32_t unchanged, policy::clock::time_point began, policy::clock::time_point until) {
    policy::poll_clock timing(began, until);
    const auto ended = policy::spin([&] { return load(word, std::memory_order_acquire) != unchanged; }, timing);
    if (ended == policy::outcome::preempted) poll_flow.preempted();
    return ended == policy::outcome::answered;
}

// Sleeps on the futex until the word may have changed; false once the
// deadline has passed.
bool sleep(const void* word, std::uint32_t unchanged, bucket& counted,
           const policy::clock::time_point* deadline) {
    timespec relative{};
    if (deadline) {
        auto left = *deadline - policy::clock::now();
        if (left <= policy::clock::duration::zero()) return false;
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
    const auto began = policy::clock::now();
    bool answered = false;
    bool in_time = true;
    // A nap is a sleep: it needs no slot, and leaves the one polling
    // waiter of the bucket free to be another thread meanwhile.
    if (poll_flow.nap() != policy::clock::duration::zero() && long_polls()) {
        // Woken at once by an answer that comes during the nap.
        const auto nap_end = policy::poll_until(began, poll_flow.nap(), deadline);
        sleep(word, unchanged, counted, &nap_end);
        answered = load(word, std::memory_order_acquire) != unchanged;
    }
    if (!answered) {
        poll_right right(word, counted);
        const auto poll_began = policy::clock::now();
        answered = right && poll(word, unchanged, poll_began, policy::poll_until(poll_began, poll_flow.next(), deadline));
    }
    if (!answered) {
        in_time = sleep(word, unchanged, counted, deadline);
        answered = in_time && load(word, std::memory_order_acquire) != unchanged;
    }
    poll_flow.waited(began, policy::clock::now(), answered);
    return in_time;
}

void wake(const void* word, bool all) {
    auto& counted = bucket_of(word);
    note_waker_cpu(counted);
    if (counted.sleepers.load(std::memory_order_seq_cst) == 0) return;
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, all ? INT_MAX : 1, nullptr, nullptr, 0);
}

bool polls_long() {
    return poll_flow.flowing();
}

}  // namespace ostrel::kernel::futex_waiters
