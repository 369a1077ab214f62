#include "server/disk_stats/block_transfer.h"

#include <cstdio>

#include "platform/kernel/storport.h"
#include "server/scsi_names/scsi_names.h"

namespace ostrel::server::disk_stats {
namespace {

// Where each size of READ and WRITE keeps its fields (SBC).
struct transfer_layout {
    std::uint8_t opcode;
    const char* name;
    bool writes;
    std::size_t size;
    std::size_t lba_at, lba_bytes;
    std::size_t length_at, length_bytes;
};

constexpr transfer_layout layouts[] = {
    {0x08, "READ(6)", false, 6, 1, 3, 4, 1},    {0x0A, "WRITE(6)", true, 6, 1, 3, 4, 1},
    {0x28, "READ(10)", false, 10, 2, 4, 7, 2},  {0x2A, "WRITE(10)", true, 10, 2, 4, 7, 2},
    {0xA8, "READ(12)", false, 12, 2, 4, 6, 4},  {0xAA, "WRITE(12)", true, 12, 2, 4, 6, 4},
    {0x88, "READ(16)", false, 16, 2, 8, 10, 4}, {0x8A, "WRITE(16)", true, 16, 2, 8, 10, 4},
};

// READ(6) and WRITE(6): a 21-bit LBA, and a length of 0 meaning 256 blocks.
constexpr std::uint64_t six_byte_lba_mask = 0x1FFFFF;
constexpr std::uint32_t six_byte_zero_length = 256;

std::uint64_t big_endian(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = value << 8 | bytes[at + i];
    return value;
}

std::string hex_nibble(std::uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%x", value);
    return text;
}

std::string hex_byte(std::uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value);
    return text;
}

}  // namespace

std::optional<block_transfer> transfer_of(std::span<const std::uint8_t> cdb) {
    if (cdb.empty()) return std::nullopt;
    for (const transfer_layout& layout : layouts) {
        if (layout.opcode != cdb[0]) continue;
        if (cdb.size() < layout.size) return std::nullopt;
        block_transfer transfer;
        transfer.name = layout.name;
        transfer.writes = layout.writes;
        transfer.lba = big_endian(cdb, layout.lba_at, layout.lba_bytes);
        transfer.blocks = static_cast<std::uint32_t>(big_endian(cdb, layout.length_at, layout.length_bytes));
        if (layout.size == 6) {
            transfer.lba &= six_byte_lba_mask;
            if (transfer.blocks == 0) transfer.blocks = six_byte_zero_length;
        }
        return transfer;
    }
    return std::nullopt;
}

std::string failed_transfer_line(unsigned adapter, unsigned target, const block_transfer& transfer,
                                 std::uint8_t srb_status, std::uint8_t scsi_status, std::span<const std::uint8_t> sense,
                                 std::uint64_t held_back) {
    std::string line = "adapter " + std::to_string(adapter) + " target " + std::to_string(target) + ": " +
                       transfer.name + " of " + std::to_string(transfer.blocks) + " blocks at LBA " +
                       std::to_string(transfer.lba) + " failed: ";
    const bool disk_answered = SRB_STATUS(srb_status) == SRB_STATUS_SUCCESS || scsi_status != scsi_names::scsi_status_good;
    if (!disk_answered) {
        line += scsi_names::srb_status_name(srb_status);
    } else {
        line += scsi_names::scsi_status_name(scsi_status);
        if (auto decoded = sense.empty() ? std::nullopt : scsi_names::decode_sense(sense)) {
            line += ", sense key " + hex_nibble(decoded->key) + " asc " + hex_byte(decoded->asc) + " ascq " +
                    hex_byte(decoded->ascq) + " (" + decoded->key_name;
            if (!decoded->code_name.empty()) line += ", " + decoded->code_name;
            line += ")";
        } else if (scsi_status == scsi_names::scsi_status_check_condition) {
            line += ", no sense data";
        }
    }
    if (held_back > 0) line += "; " + std::to_string(held_back) + " more failed transfers on this disk were not logged";
    return line;
}

}  // namespace ostrel::server::disk_stats
