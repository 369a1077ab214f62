// The counter completions are signalled through: waits with and without a
// deadline.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/port/signal_counter.h"

namespace ostrel::platform::testing {

namespace {

using namespace std::chrono_literals;
using ostrel::port::signal_counter;

TEST(signal_counter, a_wait_returns_once_the_value_has_passed) {
    signal_counter counter;
    uint32_t seen = counter.value();
    std::thread bumper([&] { counter.bump(); });
    counter.wait_past(seen);
    bumper.join();
    EXPECT_EQ(counter.value(), seen + 1);
    EXPECT_TRUE(counter.wait_past(seen, std::chrono::steady_clock::now()));  // already past
}

TEST(signal_counter, a_deadline_ends_a_wait_that_nothing_answers) {
    signal_counter counter;
    EXPECT_FALSE(counter.wait_past(counter.value(), std::chrono::steady_clock::now() + 20ms));
}

}  // namespace

}  // namespace ostrel::platform::testing
