// A counter that threads can wait on to pass a value. bump() never blocks,
// so it may be called from a miniport's completion with its locks held; the
// waits are futex waits with an optional deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace ostrel::port {

class signal_counter {
public:
    uint32_t value() const { return count_.load(std::memory_order_acquire); }
    void bump();
    // Waits until the value differs from `seen`; false on time-out.
    bool wait_past(uint32_t seen, std::chrono::steady_clock::time_point deadline) const {
        return wait_for_change(seen, &deadline);
    }
    void wait_past(uint32_t seen) const { wait_for_change(seen, nullptr); }

private:
    // Without a deadline: until the value differs.
    bool wait_for_change(uint32_t seen, const std::chrono::steady_clock::time_point* deadline) const;
    // Sleepers are counted outside the counter (see signal_counter.cpp).
    std::atomic<uint32_t> count_{0};
};

}  // namespace ostrel::port
