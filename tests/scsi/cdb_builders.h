// CDBs of the transfer commands, written field by field as SBC lays them out.
#pragma once

#include <cstdint>

#include "scsi/byte_buffers.h"

namespace ostrel::scsi::testing {

inline void put_be(byte_vector& cdb, std::size_t at, std::size_t width, std::uint64_t value) {
    for (std::size_t i = 0; i < width; ++i) cdb.at(at + i) = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

// READ(10) 0x28, WRITE(10) 0x2A, VERIFY(10) 0x2F.
inline byte_vector cdb10(std::uint8_t op, std::uint32_t lba, std::uint16_t blocks) {
    byte_vector cdb(10, 0);
    cdb[0] = op;
    put_be(cdb, 2, 4, lba);
    put_be(cdb, 7, 2, blocks);
    return cdb;
}

// Any routed operation code delivered with a 12-byte CDB.
inline byte_vector cdb12(std::uint8_t op, std::uint32_t lba, std::uint32_t blocks) {
    byte_vector cdb(12, 0);
    cdb[0] = op;
    put_be(cdb, 2, 4, lba);
    put_be(cdb, 6, 4, blocks);
    return cdb;
}

// READ(16) 0x88, WRITE(16) 0x8A, VERIFY(16) 0x8F.
inline byte_vector cdb16(std::uint8_t op, std::uint64_t lba, std::uint32_t blocks) {
    byte_vector cdb(16, 0);
    cdb[0] = op;
    put_be(cdb, 2, 8, lba);
    put_be(cdb, 10, 4, blocks);
    return cdb;
}

// Variable-length CDB 0x7F: READ(32) 0x0009, VERIFY(32) 0x000A, WRITE(32) 0x000B.
inline byte_vector cdb32(std::uint16_t service_action, std::uint64_t lba, std::uint32_t blocks) {
    byte_vector cdb(32, 0);
    cdb[0] = 0x7F;
    cdb[7] = 0x18;  // ADDITIONAL CDB LENGTH
    put_be(cdb, 8, 2, service_action);
    put_be(cdb, 12, 8, lba);
    put_be(cdb, 28, 4, blocks);
    return cdb;
}

inline constexpr std::uint8_t op_read10 = 0x28, op_write10 = 0x2A, op_verify10 = 0x2F;
inline constexpr std::uint8_t op_read16 = 0x88, op_write16 = 0x8A, op_verify16 = 0x8F;
inline constexpr std::uint16_t sa_read32 = 0x0009, sa_verify32 = 0x000A, sa_write32 = 0x000B;

}  // namespace ostrel::scsi::testing
