#include "scsi/cdb_fields.h"

#include "scsi/big_endian.h"

namespace {

// Where LBA and TRANSFER LENGTH sit in each CDB size (SBC-4).
struct transfer_layout {
    std::size_t cdb_size;
    std::size_t lba_at;
    std::size_t lba_width;
    std::size_t length_at;
    std::size_t length_width;
};

constexpr transfer_layout transfer_layouts[] = {
    {10, 2, 4, 7, 2},
    {12, 2, 4, 6, 4},
    {16, 2, 8, 10, 4},
    {32, 12, 8, 28, 4},
};

std::uint64_t read_field(std::span<const std::uint8_t> cdb, std::size_t at, std::size_t width) noexcept {
    switch (width) {
    case 2: return big_endian::read16(cdb, at);
    case 4: return big_endian::read32(cdb, at);
    default: return big_endian::read64(cdb, at);
    }
}

}  // namespace

block_range decode_block_range(std::span<const std::uint8_t> cdb) noexcept {
    for (const transfer_layout& layout : transfer_layouts) {
        if (cdb.size() != layout.cdb_size) continue;
        return {read_field(cdb, layout.lba_at, layout.lba_width),
                read_field(cdb, layout.length_at, layout.length_width)};
    }
    return {};
}

std::optional<std::uint16_t> variable_length_service_action(std::span<const std::uint8_t> cdb) noexcept {
    if (cdb.size() < cdb_field::variable_length_service_action + 2) return std::nullopt;
    return big_endian::read16(cdb, cdb_field::variable_length_service_action);
}
