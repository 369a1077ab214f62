// Fields of the CDBs the target decodes. Every reader checks the CDB's size
// before it reads, so a short CDB is never read past its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace cdb_field {
inline constexpr std::size_t operation_code = 0;
inline constexpr std::size_t minimum_size = 6;  // the shortest CDB group

// Variable-length CDB: SERVICE ACTION in bytes 8-9 (SPC-5).
inline constexpr std::size_t variable_length_service_action = 8;
// SERVICE ACTION IN(16): SERVICE ACTION in byte 1, bits 0-4.
inline constexpr std::size_t service_action_in_action = 1;
inline constexpr std::uint8_t service_action_in_mask = 0x1F;
}  // namespace cdb_field

// The logical block address and transfer length (in blocks) of a READ, WRITE
// or VERIFY.
struct block_range {
    std::uint64_t lba = 0;
    std::uint64_t blocks = 0;
};

// Decodes by the CDB's size, not by its operation code: 10, 12, 16 and 32
// bytes have their LBA and TRANSFER LENGTH fields; any other size yields LBA 0
// and 0 blocks.
block_range decode_block_range(std::span<const std::uint8_t> cdb) noexcept;

// The service action of a variable-length CDB, or nothing when the CDB is too
// short to hold the field.
std::optional<std::uint16_t> variable_length_service_action(std::span<const std::uint8_t> cdb) noexcept;
