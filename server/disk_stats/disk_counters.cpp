#include "server/disk_stats/disk_counters.h"

#include <algorithm>
#include <bit>
#include <limits>

#include "server/host_log/host_log.h"

namespace ostrel::server::disk_stats {

const char* error_kind_name(error_kind kind) {
    switch (kind) {
    case error_kind::check_condition: return "check_condition";
    case error_kind::busy: return "busy";
    case error_kind::no_device: return "no_device";
    case error_kind::aborted: return "aborted";
    case error_kind::refused: return "refused";
    case error_kind::other: return "other";
    case error_kind::count_of_kinds: break;
    }
    return "?";
}

std::size_t latency_bucket(std::chrono::nanoseconds latency) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(latency).count();
    if (us < 2) return 0;
    const std::size_t bucket = static_cast<std::size_t>(std::bit_width(static_cast<std::uint64_t>(us))) - 1;
    return bucket < latency_buckets ? bucket : latency_buckets - 1;
}

std::uint64_t latency_bucket_bound_us(std::size_t bucket) {
    if (bucket + 1 >= latency_buckets) return std::numeric_limits<std::uint64_t>::max();
    return (std::uint64_t{2} << bucket) - 1;
}

void disk_counters::record(const command_record& command) {
    constexpr auto relaxed = std::memory_order_relaxed;
    commands_.fetch_add(1, relaxed);
    if (command.bytes_read) bytes_read_.fetch_add(command.bytes_read, relaxed);
    if (command.bytes_written) bytes_written_.fetch_add(command.bytes_written, relaxed);
    if (command.failed) errors_[static_cast<std::size_t>(command.kind)].fetch_add(1, relaxed);
    latency_[latency_bucket(command.latency)].fetch_add(1, relaxed);
    const auto us =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(command.latency).count());
    std::uint64_t seen = latency_max_us_.load(relaxed);
    while (us > seen && !latency_max_us_.compare_exchange_weak(seen, us, relaxed)) {
    }
    if (command.failed && command.transfer) {
        if (auto held_back = failure_lines_.admit(host_log::log_rate_limit::clock::now()))
            host_log::log_line(host_log::log_level::warning, failed_transfer_line(adapter_, target_, *command.transfer, command.srb_status,
                                                              command.scsi_status, command.sense, *held_back));
    }
}

disk_snapshot disk_counters::snapshot() const {
    constexpr auto relaxed = std::memory_order_relaxed;
    disk_snapshot s;
    s.commands = commands_.load(relaxed);
    s.bytes_read = bytes_read_.load(relaxed);
    s.bytes_written = bytes_written_.load(relaxed);
    for (std::size_t i = 0; i < s.errors.size(); ++i) s.errors[i] = errors_[i].load(relaxed);
    for (std::size_t i = 0; i < s.latency.size(); ++i) s.latency[i] = latency_[i].load(relaxed);
    s.latency_max_us = latency_max_us_.load(relaxed);
    return s;
}

std::uint64_t disk_snapshot::error_total() const {
    std::uint64_t total = 0;
    for (auto count : errors) total += count;
    return total;
}

std::uint64_t disk_snapshot::latency_percentile_us(double fraction) const {
    std::uint64_t total = 0;
    for (auto count : latency) total += count;
    if (total == 0) return 0;
    // The rank of the command at that fraction, counted from 1.
    auto rank = static_cast<std::uint64_t>(fraction * static_cast<double>(total));
    if (static_cast<double>(rank) < fraction * static_cast<double>(total)) ++rank;
    if (rank == 0) rank = 1;
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < latency.size(); ++i) {
        seen += latency[i];
        // The bucket's bound, but never more than the longest seen.
        if (seen >= rank) return std::min(latency_bucket_bound_us(i), latency_max_us);
    }
    return latency_max_us;
}

}  // namespace ostrel::server::disk_stats
