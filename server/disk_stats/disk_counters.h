// The counters of one disk, kept on the request path: relaxed atomics only,
// no lock, so a command pays a few uncontended increments. A snapshot reads
// them one by one; while commands run it may be a few counts apart between
// fields, never wrong once they have stopped.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "server/disk_stats/block_transfer.h"
#include "server/host_log/log_rate_limit.h"

namespace ostrel::server::disk_stats {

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
    // For the log line of a failed read or write: what it was, and how it
    // ended (the sense bytes live as long as the call to record).
    std::optional<block_transfer> transfer;
    std::uint8_t srb_status = 0;
    std::uint8_t scsi_status = 0;
    std::span<const std::uint8_t> sense;
};

// Every front end's commands pass through here, so this is where a failed
// read or write is logged: one line each, a few at once and then one a
// period per disk, each saying how many were held back before it.
class disk_counters {
public:
    disk_counters() = default;
    explicit disk_counters(host_log::log_rate_settings failure_lines) : failure_lines_(failure_lines) {}
    // The disk the log lines name.
    void identify(unsigned adapter, unsigned target) {
        adapter_ = adapter;
        target_ = target;
    }
    void record(const command_record& command);
    disk_snapshot snapshot() const;
    bool used() const { return commands_.load(std::memory_order_relaxed) != 0; }

private:
    unsigned adapter_ = 0;
    unsigned target_ = 0;
    host_log::log_rate_limit failure_lines_;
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

}  // namespace ostrel::server::disk_stats
