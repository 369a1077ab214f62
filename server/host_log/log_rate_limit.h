// How often one source of lines may write to the log: a burst of lines at
// once, then one a period; each line that is let through says how many were
// held back before it. A source that fails thousands of times a second must
// not bury the rest of the log, nor hide that it goes on failing.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

namespace ostrel::server::host_log {

struct log_rate_settings {
    unsigned burst = 5;                        // lines let through at once
    std::chrono::milliseconds period{60'000};  // after the burst: one line a period
};

class log_rate_limit {
public:
    using clock = std::chrono::steady_clock;
    explicit log_rate_limit(log_rate_settings settings = {}) : settings_(settings), allowance_(settings.burst) {}

    // Any thread. nullopt: hold this line back. Otherwise: write it, saying
    // how many lines were held back since the last one written.
    std::optional<std::uint64_t> admit(clock::time_point now);

private:
    const log_rate_settings settings_;
    std::mutex mutex_;
    unsigned allowance_;                         // lines that may go now
    std::optional<clock::time_point> refilled_;  // when the allowance last grew (or began to)
    std::uint64_t held_back_ = 0;
};

}  // namespace ostrel::server::host_log
