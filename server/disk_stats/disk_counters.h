// The counters of one disk, kept on the request path: relaxed atomics only,
// no lock, so a command pays a few uncontended increments. A snapshot reads
// them one by one; while commands run it may be a few counts apart between
// fields, never wrong once they have stopped.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace ostrel_host {

// How a command that did not succeed failed.
enum class error_kind : unsigned {
    check_condition,  // the disk answered CHECK CONDITION (its sense says why)
    busy,             // BUSY, TASK SET FULL or RESERVATION CONFLICT: try again later
    no_device,        // nobody serves that target (any more)
    aborted,          // aborted, timed out or reset
    refused,          // the port or the miniport would not take it
    other,            // any other SrbStatus or ScsiStatus
    count_of_kinds,
};
const char* error_kind_name(error_kind kind);

// Latency in power-of-two buckets of microseconds: bucket 0 holds under
// 2 us, bucket i [2^i, 2^(i+1)) us, the last everything longer.
inline constexpr std::size_t latency_buckets = 32;

struct disk_snapshot {
    std::uint64_t commands = 0;
    std::uint64_t bytes_read = 0;
    std::uint64_t bytes_written = 0;
    std::array<std::uint64_t, static_cast<std::size_t>(error_kind::count_of_kinds)> errors{};
    std::array<std::uint64_t, latency_buckets> latency{};
    std::uint64_t latency_max_us = 0;

    std::uint64_t error_total() const;
    // The upper bound, in microseconds, of the bucket that holds the given
    // fraction of the commands (0.5 for the median); 0 without commands.
    std::uint64_t latency_percentile_us(double fraction) const;
};

// What one finished command adds.
struct command_record {
    std::uint64_t bytes_read = 0;
    std::uint64_t bytes_written = 0;
    bool failed = false;
    error_kind kind = error_kind::other;  // when failed
    std::chrono::nanoseconds latency{0};
};

class disk_counters {
public:
    void record(const command_record& command);
    disk_snapshot snapshot() const;
    bool used() const { return commands_.load(std::memory_order_relaxed) != 0; }

private:
    std::atomic<std::uint64_t> commands_{0};
    std::atomic<std::uint64_t> bytes_read_{0};
    std::atomic<std::uint64_t> bytes_written_{0};
    std::array<std::atomic<std::uint64_t>, static_cast<std::size_t>(error_kind::count_of_kinds)> errors_{};
    std::array<std::atomic<std::uint64_t>, latency_buckets> latency_{};
    std::atomic<std::uint64_t> latency_max_us_{0};
};

// The bucket a latency falls in.
std::size_t latency_bucket(std::chrono::nanoseconds latency);
// The largest latency, in microseconds, a bucket holds (the last: none).
std::uint64_t latency_bucket_bound_us(std::size_t bucket);

}  // namespace ostrel_host
