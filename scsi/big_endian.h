// Big-endian fields of CDBs and SCSI parameter data (SAM-5: every
// multi-byte field is transmitted most significant byte first).
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace big_endian {

// Reads the width-byte unsigned field that starts at byte `at`. Callers check
// the size of the buffer first; the assertion only guards that they did.
template <std::size_t width>
std::uint64_t read(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
    static_assert(width >= 1 && width <= 8);
    assert(at + width <= bytes.size());
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) value = value << 8 | bytes[at + i];
    return value;
}

inline std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
    return static_cast<std::uint16_t>(read<2>(bytes, at));
}
inline std::uint32_t read32(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
    return static_cast<std::uint32_t>(read<4>(bytes, at));
}
inline std::uint64_t read64(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
    return read<8>(bytes, at);
}

// Writes the low width bytes of value as a big-endian field at byte `at`.
template <std::size_t width>
void write(std::span<std::uint8_t> bytes, std::size_t at, std::uint64_t value) noexcept {
    static_assert(width >= 1 && width <= 8);
    assert(at + width <= bytes.size());
    for (std::size_t i = width; i-- > 0; value >>= 8) bytes[at + i] = static_cast<std::uint8_t>(value);
}

inline void write16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t value) noexcept {
    write<2>(bytes, at, value);
}
inline void write32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) noexcept {
    write<4>(bytes, at, value);
}
inline void write64(std::span<std::uint8_t> bytes, std::size_t at, std::uint64_t value) noexcept {
    write<8>(bytes, at, value);
}

// ASCII identification fields are copied as they are, without terminator.
inline void write_text(std::span<std::uint8_t> bytes, std::size_t at, std::string_view text) noexcept {
    assert(at + text.size() <= bytes.size());
    for (std::size_t i = 0; i < text.size(); ++i) bytes[at + i] = static_cast<std::uint8_t>(text[i]);
}

inline void write_bytes(std::span<std::uint8_t> bytes, std::size_t at, std::span<const std::uint8_t> source) noexcept {
    assert(at + source.size() <= bytes.size());
    for (std::size_t i = 0; i < source.size(); ++i) bytes[at + i] = source[i];
}

}  // namespace big_endian
