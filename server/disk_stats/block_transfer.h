// The reads and writes among a disk's commands, as a failure's log line
// names them: the command, its logical block address and its length.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ostrel::server::disk_stats {

struct block_transfer {
    const char* name = "";  // "READ(10)"
    bool writes = false;
    std::uint64_t lba = 0;
    std::uint32_t blocks = 0;
};

// READ and WRITE (6), (10), (12) and (16); nullopt for any other command,
// or one too short for its fields.
std::optional<block_transfer> transfer_of(std::span<const std::uint8_t> cdb);

// One line for a failed transfer: "adapter 0 target 1: WRITE(10) of 8
// blocks at LBA 2048 failed: CHECK CONDITION, sense key 0x3 asc 0x0c ascq
// 0x00 (MEDIUM ERROR, WRITE ERROR)", or the SrbStatus when the disk gave no
// status of its own; `held_back` failures not logged before it are said at
// its end.
std::string failed_transfer_line(unsigned adapter, unsigned target, const block_transfer& transfer,
                                 std::uint8_t srb_status, std::uint8_t scsi_status, std::span<const std::uint8_t> sense,
                                 std::uint64_t held_back);

}  // namespace ostrel::server::disk_stats
