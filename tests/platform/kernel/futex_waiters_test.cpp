// The waiter table that the stand-in's events and the port's counters share:
// words whose sleepers fall into one bucket wake independently, whatever the
// order of their changes; a deadline ends a wait that nothing answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel/linux/futex_waiters.h"
#include "platform/shared/poll_policy.h"

namespace ostrel::platform::testing {

namespace {

using namespace std::chrono_literals;

// Sleeps on `word` until it leaves 0, as the table's users do.
void wait_for_change(std::atomic<std::uint32_t>& word) {
    while (word.load() == 0) ostrel::kernel::futex_waiters::wait_while(&word, 0, nullptr);
}

void change(std::atomic<std::uint32_t>& word) {
    word.store(1, std::memory_order_seq_cst);
    ostrel::kernel::futex_waiters::wake(&word, true);
}

TEST(futex_waiters, words_that_share_a_bucket_are_woken_independently) {
    // 256 buckets of 8-byte granularity: these two words share one.
    struct alignas(8) slot {
        std::atomic<std::uint32_t> word{0};
        char pad[2048 - sizeof(std::atomic<std::uint32_t>)];
    };
    const struct {
        const char* name;
        bool first_changed_first;
    } orders[] = {{"in the order they slept", true}, {"in the other order", false}};
    for (const auto& order : orders) {
        SCOPED_TRACE(order.name);
        static slot words[2];
        words[0].word = 0;
        words[1].word = 0;
        std::atomic<int> woken{0};
        std::thread first([&] { wait_for_change(words[0].word); woken.fetch_add(1); });
        std::thread second([&] { wait_for_change(words[1].word); woken.fetch_add(1); });
        std::this_thread::sleep_for(20ms);  // both asleep, past the poll window
        change(words[order.first_changed_first ? 0 : 1].word);
        (order.first_changed_first ? first : second).join();
        change(words[order.first_changed_first ? 1 : 0].word);
        (order.first_changed_first ? second : first).join();
        EXPECT_EQ(woken.load(), 2);
    }
}

TEST(futex_waiters, a_deadline_ends_a_wait_that_nothing_answers) {
    std::atomic<std::uint32_t> word{0};
    const auto deadline = std::chrono::steady_clock::now() + 20ms;
    bool in_time = true;
    while (word.load() == 0 && (in_time = ostrel::kernel::futex_waiters::wait_while(&word, 0, &deadline))) {
    }
    EXPECT_FALSE(in_time);
    EXPECT_GE(std::chrono::steady_clock::now(), deadline);
}

TEST(futex_waiters, a_word_that_has_changed_already_does_not_wait) {
    std::atomic<std::uint32_t> word{5};
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(ostrel::kernel::futex_waiters::wait_while(&word, 0, &deadline));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

// How long a thread polls follows how its last wait went: answered at once
// (work flows) -> the long window; timed out, or answered only after a
// sleep of a quiet spell -> brief (poll_policy_test has the finer rules).
TEST(futex_waiters, the_poll_window_follows_how_the_last_wait_went) {
    enum class answer { at_once, after_a_long_sleep, never };
    const struct {
        const char* name;
        answer last_wait;
        bool polls_long;
    } cases[] = {
        {"answered at once", answer::at_once, true},
        {"answered after a quiet spell", answer::after_a_long_sleep, false},
        {"timed out", answer::never, false},
    };
    for (bool flowing_before : {false, true}) {
        for (const auto& each : cases) {
            SCOPED_TRACE(std::string(each.name) + (flowing_before ? ", after flowing" : ", after quiet"));
            std::thread waiter([&] {
                std::atomic<std::uint32_t> word{0};
                const auto soon = std::chrono::steady_clock::now() + 5ms;
                if (flowing_before) {
                    word = 1;
                    ostrel::kernel::futex_waiters::wait_while(&word, 0, nullptr);
                    word = 0;
                } else {
                    while (ostrel::kernel::futex_waiters::wait_while(&word, 0, &soon)) {
                    }
                }
                ASSERT_EQ(ostrel::kernel::futex_waiters::polls_long(), flowing_before);
                switch (each.last_wait) {
                case answer::at_once:
                    word = 1;
                    ostrel::kernel::futex_waiters::wait_while(&word, 0, nullptr);
                    break;
                case answer::after_a_long_sleep: {
                    std::thread changer([&] {
                        std::this_thread::sleep_for(20ms);
                        change(word);
                    });
                    wait_for_change(word);
                    changer.join();
                    break;
                }
                case answer::never: {
                    const auto deadline = std::chrono::steady_clock::now() + 5ms;
                    while (ostrel::kernel::futex_waiters::wait_while(&word, 0, &deadline)) {
                    }
                    break;
                }
                }
                EXPECT_EQ(ostrel::kernel::futex_waiters::polls_long(), each.polls_long);
            });
            waiter.join();
        }
    }
}

// Waits until `word` holds `wanted`, for at most 10 s; false if it never did.
bool await_value(std::atomic<std::uint32_t>& word, std::uint32_t wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        const std::uint32_t seen = word.load();
        if (seen == wanted) return true;
        if (!ostrel::kernel::futex_waiters::wait_while(&word, seen, &deadline)) return false;
    }
}

void hand_over(std::atomic<std::uint32_t>& word, std::uint32_t value) {
    word.store(value, std::memory_order_seq_cst);
    ostrel::kernel::futex_waiters::wake(&word, true);
}

// A waiter that polls long while a partner answers at a steady pace (at
// once, or late enough that the waiter naps before it polls), then waits
// for an answer that comes after a pause: short of the window, around it,
// around the nap's end, or long after (the waiter asleep by then). However
// the change falls against the waiter's moves between napping, polling and
// sleeping, it is woken.
TEST(futex_waiters, a_change_after_a_pause_wakes_a_waiter_that_was_polling_long) {
    using std::chrono::microseconds;
    const microseconds paces[] = {microseconds{0}, microseconds{400}};
    const microseconds pauses[] = {microseconds{0},   microseconds{5},   microseconds{60},  microseconds{140},
                                   microseconds{200}, microseconds{230}, microseconds{300}, microseconds{500},
                                   microseconds{3000}, microseconds{30'000}};
    const auto spin = [](microseconds length) {
        const auto until = std::chrono::steady_clock::now() + length;
        while (std::chrono::steady_clock::now() < until) {
        }
    };
    for (const auto pace : paces) {
        for (const auto pause : pauses) {
            SCOPED_TRACE("answers " + std::to_string(pace.count()) + " us apart, then a pause of " +
                         std::to_string(pause.count()) + " us");
            constexpr std::uint32_t rallies = 200;
            std::atomic<std::uint32_t> ball{1};  // even: the partner's turn; odd: the waiter's
            std::atomic<bool> partner_lost{false};
            std::thread partner([&] {
                for (std::uint32_t round = 0; round <= rallies; ++round) {
                    if (!await_value(ball, 2 * round)) {
                        partner_lost = true;
                        return;
                    }
                    spin(round == rallies ? pause : pace);  // the last answer comes only after the pause
                    hand_over(ball, 2 * round + 1);
                }
            });
            bool lost = false;
            for (std::uint32_t round = 0; round <= rallies && !lost; ++round) {
                hand_over(ball, 2 * round);
                lost = !await_value(ball, 2 * round + 1);
            }
            partner.join();
            EXPECT_FALSE(lost) << "the waiter missed a change for 10 s";
            EXPECT_FALSE(partner_lost.load()) << "the partner missed a change for 10 s";
        }
    }
}

// Many waiters, each on its own word and all in one bucket, changed one at
// a time in a scattered order with pauses around the poll window: each is
// woken by its change, none left asleep until its deadline.
TEST(futex_waiters, many_waiters_in_one_bucket_are_each_woken) {
    constexpr std::size_t count = 24;
    struct alignas(8) slot {
        std::atomic<std::uint32_t> word{0};
        char pad[2048 - sizeof(std::atomic<std::uint32_t>)];  // same bucket for all
    };
    static slot words[count];
    std::atomic<bool> in_time[count] = {};
    std::vector<std::thread> waiters;
    for (std::size_t i = 0; i < count; ++i) {
        words[i].word = 0;
        waiters.emplace_back([&, i] {
            const auto deadline = std::chrono::steady_clock::now() + 20s;
            bool before_deadline = true;
            while (words[i].word.load() == 0 &&
                   (before_deadline = ostrel::kernel::futex_waiters::wait_while(&words[i].word, 0, &deadline))) {
            }
            in_time[i] = before_deadline;
        });
    }
    std::this_thread::sleep_for(20ms);
    for (std::size_t step = 0; step < count; ++step) {
        const std::size_t i = (step * 7) % count;  // 7 and 24 are coprime: each once
        change(words[i].word);
        std::this_thread::sleep_for(std::chrono::microseconds{(step % 4) * 80});
    }
    for (auto& waiter : waiters) waiter.join();
    for (std::size_t i = 0; i < count; ++i) EXPECT_TRUE(in_time[i].load()) << "waiter " << i << " was not woken";
}

// Waiters of one word (a contended lock's) that all begin to wait at once,
// each after an answered wait (so each would poll long): one of them polls,
// the others sleep at once. The process's count of polling threads is the
// seam; it is sampled for a bounded window after each burst, since what is
// checked is that no second poller ever appears.
TEST(futex_waiters, of_the_waiters_of_one_word_only_one_polls) {
    if (cpu_affinity::allowed_cpus() < ostrel::poll_policy::cpus_for_long_polls) GTEST_SKIP() << "no long polls here";
    constexpr int waiters_per_burst = 4, bursts = 20;
    int most = 0;
    bool seen_polling = false;
    for (int burst = 0; burst < bursts && !(seen_polling && burst >= 3); ++burst) {
        std::atomic<std::uint32_t> word{0};
        std::atomic<int> ready{0};
        std::vector<std::thread> waiters;
        for (int i = 0; i < waiters_per_burst; ++i)
            waiters.emplace_back([&] {
                const std::uint32_t changed = 1;
                ostrel::kernel::futex_waiters::wait_while(&changed, 0, nullptr);  // answered at once: flowing
                ready.fetch_add(1);
                while (ready.load() < waiters_per_burst) {
                }
                wait_for_change(word);
            });
        while (ready.load() < waiters_per_burst) {
        }
        const auto until = std::chrono::steady_clock::now() + 5ms;
        while (std::chrono::steady_clock::now() < until) {
            const int now = ostrel::poll_policy::process_slots().polling_now();
            most = std::max(most, now);
            seen_polling = seen_polling || now > 0;
        }
        change(word);
        for (auto& waiter : waiters) waiter.join();
    }
    EXPECT_LE(most, 1) << "waiters of one word spun side by side";
    EXPECT_TRUE(seen_polling) << "no waiter ever polled: the check above saw nothing";
}

}  // namespace

}  // namespace ostrel::platform::testing
