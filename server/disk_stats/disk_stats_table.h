// The counters of every disk the host's front ends send commands to, found
// without a lock on the request path: each running adapter has a slot of
// counters for its targets, and a command's counters are looked up by a scan
// of the slots' atomic pointers.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "server/disk_stats/disk_counters.h"

namespace ostrel::server::disk_stats {

// The driver presents targets 0 to 15; commands to others are not counted.
inline constexpr unsigned counted_targets = 16;

struct disk_stats_row {
    unsigned adapter = 0;
    unsigned target = 0;
    disk_snapshot counts;
};

class disk_stats_table {
public:
    disk_stats_table();
    ~disk_stats_table();
    disk_stats_table(const disk_stats_table&) = delete;
    disk_stats_table& operator=(const disk_stats_table&) = delete;

    // Adding and removing are rare and take a lock; a removed adapter's
    // counters stay allocated until the table goes, as a command of it may
    // still be finishing.
    void adapter_added(unsigned adapter);
    void adapter_removed(unsigned adapter);

    // Null when the adapter is not running or the target is not counted.
    disk_counters* counters(unsigned adapter, unsigned target);

    // The used disks of the running adapters, in adapter and target order;
    // limited to one adapter, or one disk, when asked.
    std::vector<disk_stats_row> rows(std::optional<unsigned> adapter, std::optional<unsigned> target) const;

private:
    struct adapter_slot {
        explicit adapter_slot(unsigned id) : adapter(id) {
            for (unsigned target = 0; target < counted_targets; ++target) disks[target].identify(id, target);
        }
        const unsigned adapter;
        std::array<disk_counters, counted_targets> disks;
    };
    static constexpr std::size_t slot_count = 64;

    std::array<std::atomic<adapter_slot*>, slot_count> slots_{};
    mutable std::mutex change_mutex_;
    std::vector<std::unique_ptr<adapter_slot>> owned_;
};

// What a finished command adds to its disk's counters: the classification of
// its SrbStatus and SCSI status, the bytes moved and the time it took; and
// for a read or write (transfer_of its CDB), what its log line says should
// it have failed, with its sense data.
command_record record_of(std::uint8_t srb_status, std::uint8_t scsi_status, std::uint64_t bytes_read,
                         std::uint64_t bytes_written, std::chrono::nanoseconds latency,
                         std::optional<block_transfer> transfer = std::nullopt,
                         std::span<const std::uint8_t> sense = {});

}  // namespace ostrel::server::disk_stats
