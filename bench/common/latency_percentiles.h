// The latencies of single commands of a depth-1 run, as percentiles beside
// the run's rate: a mean far above the median is a tail, which the rate
// alone does not show.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

namespace ostrel::bench {

class latency_percentiles {
public:
    using clock = std::chrono::steady_clock;

    void add(clock::duration latency) {
        microseconds_.push_back(std::chrono::duration<double, std::micro>(latency).count());
    }

    // As counters p50_us, p90_us, p99_us, p999_us (nothing when none was added).
    void report(benchmark::State& state) {
        if (microseconds_.empty()) return;
        std::sort(microseconds_.begin(), microseconds_.end());
        const auto at = [&](double fraction) {
            return microseconds_[std::min(microseconds_.size() - 1,
                                          static_cast<std::size_t>(fraction * static_cast<double>(microseconds_.size())))];
        };
        state.counters["p50_us"] = at(0.5);
        state.counters["p90_us"] = at(0.9);
        state.counters["p99_us"] = at(0.99);
        state.counters["p999_us"] = at(0.999);
    }

    // Every latency added, in microseconds (sorted once report() ran).
    std::vector<double>& microseconds() { return microseconds_; }

private:
    std::vector<double> microseconds_;
};

}  // namespace ostrel::bench
