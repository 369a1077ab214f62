// When, and how long, a waiting thread polls before it sleeps: one policy
// for every poller of the host build (the kernel stand-in's waits, the
// device connection's thread in ostrel-host, kelvad's device channel).
//
// Whether a thread may poll at all (may_poll) is decided the same way for
// all of them:
//  - a process's polling threads never outnumber its spare CPUs: a thread
//    polls only with one of the process's polling slots (slots), of which
//    there is one fewer than the CPUs it may run on, so the threads that
//    would answer always find a CPU; one that gets none sleeps at once;
//  - of the waiters of one word (a contended lock, one event) only one
//    polls: the others could not get further than it, and would only spin
//    on the CPUs the holder needs;
//  - not on the CPU where the peer it waits for last ran: a woken peer is
//    often put on its waker's CPU, and would not run there until the poll
//    gave up.
//
// How long it polls, and how it learns whether its polls pay, is each
// caller's: a window that is long while its waits are answered quickly and
// brief after a quiet spell (flow), and a share of recent polls answered
// below which the caller polls only now and then, as a probe (payoff).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/shared/allowed_cpus.h"

namespace ostrel::poll_policy {

using clock = std::chrono::steady_clock;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// ---- whether a thread may poll ----

// What the decision is made from.
struct situation {
    int allowed_cpus;          // the CPUs the process may run on
    int polling_now;           // the process's threads polling already
    int word_pollers;          // of those, the ones waiting for the same word
    bool peer_on_this_cpu;     // the peer it waits for last ran on this CPU
};

// Polling slots of a process with `cpus` CPUs: one CPU is always left to
// the threads that answer.
constexpr int slots_for(int cpus) {
    return cpus > 1 ? cpus - 1 : 0;
}

// Waiters of one word that poll at once.
inline constexpr int pollers_per_word = 1;

constexpr bool may_poll(const situation& now) {
    return now.polling_now < slots_for(now.allowed_cpus) && now.word_pollers < pollers_per_word &&
           !now.peer_on_this_cpu;
}

// The process's count of polling threads against its bound. A slot is
// taken for one poll and given back when the poll ends.
class slots {
public:
    explicit slots(int bound) : bound_(bound) {}

    bool try_take() {
        int now = polling_.load(std::memory_order_relaxed);
        while (now < bound_)
            if (polling_.compare_exchange_weak(now, now + 1, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
        return false;
    }
    void give_back() { polling_.fetch_sub(1, std::memory_order_release); }
    int polling_now() const { return polling_.load(std::memory_order_relaxed); }
    int bound() const { return bound_; }

private:
    const int bound_;
    std::atomic<int> polling_{0};
};

inline slots& process_slots() {
    static slots each_process(slots_for(cpu_affinity::allowed_cpus()));
    return each_process;
}

// A slot held for one poll (empty: none was free, the thread sleeps).
class slot {
public:
    explicit slot(slots& from) : from_(from.try_take() ? &from : nullptr) {}
    ~slot() {
        if (from_ != nullptr) from_->give_back();
    }
    slot(const slot&) = delete;
    slot& operator=(const slot&) = delete;
    explicit operator bool() const { return from_ != nullptr; }

private:
    slots* from_;
};

// Whether the peer last ran on the calling thread's CPU, by the CPU it
// noted (-1: unknown), `mine` noting the caller's for the peer's same
// question. Both are hints, nothing more.
inline bool peer_on_this_cpu(std::atomic<std::int32_t>& mine, const std::atomic<std::int32_t>& peer) {
    const int cpu = ::sched_getcpu();
    mine.store(cpu, std::memory_order_relaxed);
    return cpu >= 0 && peer.load(std::memory_order_relaxed) == cpu;
}

// ---- how long it polls: the flow of its waits ----
//
// While work flows (the last wait was answered, within a quiet spell) the
// thread polls long enough to see the next hand-off of a command at depth 1
// without being put to sleep and woken (each costs tens of microseconds
// here). An answer that came later than the poll (one slow disk transfer)
// does not end the flow: were it to, the next command would find every
// thread on its way asleep. Once a wait has timed out, or was answered only
// after a quiet spell, the thread polls only briefly, so a quiet thread
// costs one short poll and then nothing.
//
// A thread whose recent waits all took longer than a wake-up costs first
// naps (sleeps until shortly before the earliest of them would have been
// answered, woken at once by an earlier answer) and polls only from there.
// A poll is given up as soon as the poller finds it was put off its CPU
// meanwhile: the CPUs are taken, and the thread it waits for may be one of
// those waiting for one.

// Covers one command's round trip through the host and kelvad at depth 1.
inline constexpr std::chrono::microseconds flowing_window{200};
// After a quiet spell: a hand-off already under way is still seen.
inline constexpr std::chrono::microseconds quiet_window{10};
// An answer later than this ends the flow: nothing was under way.
inline constexpr std::chrono::microseconds quiet_spell{2000};
// A nap ends this long before the earliest recent answer: a timer's slack
// and the wake-up after it.
inline constexpr std::chrono::microseconds nap_lead{100};
// A nap shorter than this is not worth its wake-up: the thread polls.
inline constexpr std::chrono::microseconds shortest_nap{50};
// A gap this long between two looks of a poll (a few hundred nanoseconds
// apart when the thread runs) means it was preempted.
inline constexpr std::chrono::microseconds preempted_gap{30};
// Long polls are made only where each thread a command passes through (the
// host's caller, the driver's worker, the connection's thread, kelvad's
// serving thread) can have a CPU.
inline constexpr int cpus_for_long_polls = 4;

class flow {
public:
    flow() = default;
    flow(clock::duration quiet, clock::duration flowing) : quiet_(quiet), flowing_window_(flowing) {}

    // How long the next wait polls.
    clock::duration next() const { return flowing_ ? flowing_window_ : quiet_; }
    bool flowing() const { return flowing_; }
    // How long the next wait may sleep before it polls (zero: it polls at
    // once): while work flows, the earliest of the recent answers less the
    // lead.
    clock::duration nap() const {
        if (!flowing_ || answers_ < recent) return clock::duration::zero();
        clock::duration earliest = answered_after_[0];
        for (const auto each : answered_after_) earliest = each < earliest ? each : earliest;
        const clock::duration nap = earliest - nap_lead;
        return nap >= shortest_nap ? nap : clock::duration::zero();
    }

    // After a wait that began at `began`: `answered` when what it waited for
    // came (false: it timed out or was given up).
    void waited(clock::time_point began, clock::time_point ended, bool answered) {
        const clock::duration took = ended - began;
        flowing_ = answered && !preempted_ && took <= quiet_spell;
        preempted_ = false;
        if (!flowing_) {
            answers_ = 0;  // a new flow learns its own pace
            return;
        }
        answered_after_[answers_ % recent] = took;
        ++answers_;
    }
    // The wait's poll found its thread preempted: the next poll is brief,
    // however the wait ends.
    void preempted() { preempted_ = true; }

private:
    static constexpr unsigned recent = 4;  // answers a nap is judged by
    clock::duration quiet_ = quiet_window;
    clock::duration flowing_window_ = flowing_window;
    bool flowing_ = false;
    bool preempted_ = false;
    clock::duration answered_after_[recent]{};
    unsigned answers_ = 0;
};

// ---- whether polling pays: the share of polls answered ----
//
// Polling for something that takes longer than the window (a disk read of a
// few hundred microseconds, the next command at depth 1) costs the whole
// window in CPU and gains nothing. Only polls are counted, never sleeps: how
// long a sleep lasted says little, since it includes the wake-up, which costs
// more than what polling saves.
class payoff {
public:
    // A kind of wait that stopped polling still polls now and then, so that
    // it sees answers become quick again.
    static constexpr unsigned probe_interval = 16;

    // `two_cpus`: the process may run on two CPUs only, where a poll in
    // vain takes the CPU that the answering side needs: there polling has
    // to be answered one time in two to stay.
    explicit payoff(bool two_cpus = false) : enough_(two_cpus ? whole / 2 : whole / 4) {}

    bool worth_polling() {
        if (paid_ >= enough_) return true;
        return ++skipped_ % probe_interval == 0;
    }

    // How a poll ended: what the thread waited for came while it polled, or
    // the window passed first. A probe that is answered brings polling back
    // at once; the polls after it tell whether it stays.
    void note_poll(bool answered) {
        if (answered && paid_ < enough_)
            paid_ = enough_;
        else
            paid_ += ((answered ? whole : 0) - paid_) / weight_of_history;
    }

private:
    // The share of recent polls that were answered, in parts of `whole`:
    // polling stays while one poll in four (`enough_`) is answered, and
    // stops where almost none are.
    static constexpr int whole = 1 << 12;
    static constexpr int weight_of_history = 8;

    int enough_;
    int paid_ = whole;  // a thread starts out polling
    unsigned skipped_ = 0;
};

// ---- one poll ----

// Times one poll: whether it should go on at `now`, its previous look
// having been at the last call. Without `preemption_ends_poll` only the
// window counts.
class poll_clock {
public:
    poll_clock(clock::time_point began, clock::time_point until, bool preemption_ends_poll = true)
        : last_(began), until_(until), preemption_ends_poll_(preemption_ends_poll) {}
    enum class verdict { go_on, window_over, preempted };
    verdict look(clock::time_point now) {
        if (preemption_ends_poll_ && now - last_ >= preempted_gap) return verdict::preempted;
        last_ = now;
        return now >= until_ ? verdict::window_over : verdict::go_on;
    }

private:
    clock::time_point last_;
    clock::time_point until_;
    bool preemption_ends_poll_;
};

// The end of a poll that starts now: the window, or the wait's deadline if
// that comes first.
inline clock::time_point poll_until(clock::time_point now, clock::duration window, const clock::time_point* deadline) {
    const clock::time_point until = now + window;
    return deadline != nullptr && *deadline < until ? *deadline : until;
}

enum class outcome { answered, window_over, preempted };

// Polls until `answered()` holds or `timing` ends the poll, looking at the
// clock once in `look_mask + 1` rounds (`at_look(now)` first: what the
// caller does on the way).
template <class Answered, class AtLook>
outcome spin(Answered&& answered, poll_clock& timing, AtLook&& at_look, unsigned look_mask = 15) {
    for (unsigned round = 0;; ++round) {
        if (answered()) return outcome::answered;
        if ((round & look_mask) == look_mask) {
            const auto now = clock::now();
            at_look(now);
            const auto verdict = timing.look(now);
            if (verdict == poll_clock::verdict::preempted) return outcome::preempted;
            if (verdict == poll_clock::verdict::window_over) return outcome::window_over;
        }
        cpu_relax();
    }
}

template <class Answered>
outcome spin(Answered&& answered, poll_clock& timing) {
    return spin(answered, timing, [](clock::time_point) {});
}

}  // namespace ostrel::poll_policy
