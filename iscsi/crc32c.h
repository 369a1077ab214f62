// CRC32C (Castagnoli), the iSCSI header and data digest.
#pragma once

#include <cstdint>
#include <span>

namespace ostrel::iscsi {

// Continues a CRC over more bytes: start with crc32c_begin, feed each part,
// finish with crc32c_end. crc32c() does all three for one buffer.
inline constexpr std::uint32_t crc32c_begin = 0xffffffff;
std::uint32_t crc32c_update(std::uint32_t state, std::span<const std::uint8_t> bytes);
// The table-driven path, also used where the CPU has no CRC32C instruction;
// public so that a test can hold it against the hardware path.
std::uint32_t crc32c_update_portable(std::uint32_t state, std::span<const std::uint8_t> bytes);
inline std::uint32_t crc32c_end(std::uint32_t state) {
    return ~state;
}

inline std::uint32_t crc32c(std::span<const std::uint8_t> bytes) {
    return crc32c_end(crc32c_update(crc32c_begin, bytes));
}

}  // namespace ostrel::iscsi
