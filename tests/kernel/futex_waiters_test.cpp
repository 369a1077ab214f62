// The waiter table that the stand-in's events and the port's counters share:
// words whose sleepers fall into one bucket wake independently, whatever the
// order of their changes; a deadline ends a wait that nothing answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/kernel/linux/futex_waiters.h"

namespace {

using namespace std::chrono_literals;

// Sleeps on `word` until it leaves 0, as the table's users do.
void wait_for_change(std::atomic<std::uint32_t>& word) {
    while (word.load() == 0) futex_waiters::wait_while(&word, 0, nullptr);
}

void change(std::atomic<std::uint32_t>& word) {
    word.store(1, std::memory_order_seq_cst);
    futex_waiters::wake(&word, true);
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
    while (word.load() == 0 && (in_time = futex_waiters::wait_while(&word, 0, &deadline))) {
    }
    EXPECT_FALSE(in_time);
    EXPECT_GE(std::chrono::steady_clock::now(), deadline);
}

TEST(futex_waiters, a_word_that_has_changed_already_does_not_wait) {
    std::atomic<std::uint32_t> word{5};
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(futex_waiters::wait_while(&word, 0, &deadline));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

}  // namespace
