#include "server/disk_stats/disk_stats_table.h"

#include <algorithm>

#include "platform/kernel/storport.h"

namespace ostrel::server::disk_stats {
namespace {

constexpr std::uint8_t srb_status_value_mask = 0x3F;

// SAM status codes.
constexpr std::uint8_t status_good = 0x00;
constexpr std::uint8_t status_check_condition = 0x02;
constexpr std::uint8_t status_busy = 0x08;
constexpr std::uint8_t status_reservation_conflict = 0x18;
constexpr std::uint8_t status_task_set_full = 0x28;
constexpr std::uint8_t status_task_aborted = 0x40;

}  // namespace

disk_stats_table::disk_stats_table() = default;
disk_stats_table::~disk_stats_table() = default;

void disk_stats_table::adapter_added(unsigned adapter) {
    std::lock_guard lock(change_mutex_);
    for (auto& slot : slots_)
        if (slot.load(std::memory_order_relaxed) == nullptr) {
            owned_.push_back(std::make_unique<adapter_slot>(adapter));
            slot.store(owned_.back().get(), std::memory_order_release);
            return;
        }
    // More running adapters than slots: the newest go uncounted.
}

void disk_stats_table::adapter_removed(unsigned adapter) {
    std::lock_guard lock(change_mutex_);
    for (auto& slot : slots_) {
        adapter_slot* held = slot.load(std::memory_order_relaxed);
        if (held != nullptr && held->adapter == adapter) slot.store(nullptr, std::memory_order_release);
    }
}

disk_counters* disk_stats_table::counters(unsigned adapter, unsigned target) {
    if (target >= counted_targets) return nullptr;
    for (auto& slot : slots_) {
        adapter_slot* held = slot.load(std::memory_order_acquire);
        if (held != nullptr && held->adapter == adapter) return &held->disks[target];
    }
    return nullptr;
}

std::vector<disk_stats_row> disk_stats_table::rows(std::optional<unsigned> adapter,
                                                   std::optional<unsigned> target) const {
    std::vector<disk_stats_row> rows;
    for (const auto& slot : slots_) {
        const adapter_slot* held = slot.load(std::memory_order_acquire);
        if (held == nullptr || (adapter && held->adapter != *adapter)) continue;
        for (unsigned t = 0; t < counted_targets; ++t) {
            if (target && t != *target) continue;
            // An asked-for disk is shown even unused; the others only once used.
            if (!target && !held->disks[t].used()) continue;
            rows.push_back({held->adapter, t, held->disks[t].snapshot()});
        }
    }
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        return a.adapter != b.adapter ? a.adapter < b.adapter : a.target < b.target;
    });
    return rows;
}

command_record record_of(std::uint8_t srb_status, std::uint8_t scsi_status, std::uint64_t bytes_read,
                         std::uint64_t bytes_written, std::chrono::nanoseconds latency,
                         std::optional<block_transfer> transfer, std::span<const std::uint8_t> sense) {
    command_record record;
    record.transfer = transfer;
    record.srb_status = srb_status;
    record.scsi_status = scsi_status;
    record.sense = sense;
    record.bytes_read = bytes_read;
    record.bytes_written = bytes_written;
    record.latency = latency;
    const std::uint8_t srb = srb_status & srb_status_value_mask;
    if (srb == SRB_STATUS_SUCCESS && scsi_status == status_good) return record;
    record.failed = true;
    if (scsi_status == status_check_condition) {
        record.kind = error_kind::check_condition;
    } else if (scsi_status == status_busy || scsi_status == status_task_set_full ||
               scsi_status == status_reservation_conflict || srb == SRB_STATUS_BUSY) {
        record.kind = error_kind::busy;
    } else if (scsi_status == status_task_aborted) {
        record.kind = error_kind::aborted;
    } else {
        switch (srb) {
        case SRB_STATUS_NO_DEVICE:
        case SRB_STATUS_SELECTION_TIMEOUT:
        case SRB_STATUS_INVALID_LUN:
        case SRB_STATUS_INVALID_TARGET_ID:
        case SRB_STATUS_INVALID_PATH_ID: record.kind = error_kind::no_device; break;
        case SRB_STATUS_ABORTED:
        case SRB_STATUS_TIMEOUT:
        case SRB_STATUS_COMMAND_TIMEOUT:
        case SRB_STATUS_BUS_RESET:
        case SRB_STATUS_REQUEST_FLUSHED: record.kind = error_kind::aborted; break;
        case SRB_STATUS_INVALID_REQUEST:
        case SRB_STATUS_BAD_FUNCTION:
        case SRB_STATUS_PENDING:  // never started
            record.kind = error_kind::refused;
            break;
        default: record.kind = error_kind::other;
        }
    }
    return record;
}

}  // namespace ostrel::server::disk_stats
