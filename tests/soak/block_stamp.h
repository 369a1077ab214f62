// The content the soak writes: every block names its disk, its block address
// and the version written there, and the rest of it follows from those, so a
// block read back shows by itself whether it is whole, in its place, and
// which write it came from.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

namespace ostrel::soak::testing {

inline constexpr std::uint32_t block_size = 4096;
inline constexpr std::uint64_t stamp_magic = 0x6b61656f73747231ull;  // "1rtsoeak"

struct stamp {
    std::uint32_t disk = 0;
    std::uint32_t lba = 0;
    std::uint64_t version = 0;  // 0: never written (all zeros)
};

inline std::uint8_t filler(const stamp& s, std::size_t i) {
    std::uint64_t x = (s.version * 0x9e3779b97f4a7c15ull) ^ (std::uint64_t{s.lba} << 20) ^ s.disk ^ (i / 8);
    x ^= x >> 29;
    x *= 0xbf58476d1ce4e5b9ull;
    return static_cast<std::uint8_t>(x >> (8 * (i % 8)));
}

inline void write_stamp(const stamp& s, std::span<std::uint8_t> block) {
    std::memcpy(&block[0], &stamp_magic, 8);
    std::memcpy(&block[8], &s.disk, 4);
    std::memcpy(&block[12], &s.lba, 4);
    std::memcpy(&block[16], &s.version, 8);
    for (std::size_t i = 24; i < block_size; ++i) block[i] = filler(s, i);
}

inline std::vector<std::uint8_t> stamped(const stamp& s) {
    std::vector<std::uint8_t> block(block_size);
    write_stamp(s, block);
    return block;
}

// The stamp a whole block carries; nullopt when it is torn, foreign or noise.
// An all-zero block is version 0 of any address.
inline std::optional<stamp> read_stamp(std::span<const std::uint8_t> block, std::uint32_t disk, std::uint32_t lba) {
    if (block.size() != block_size) return std::nullopt;
    bool zero = true;
    for (auto b : block) zero = zero && b == 0;
    if (zero) return stamp{disk, lba, 0};
    stamp s;
    std::uint64_t magic = 0;
    std::memcpy(&magic, &block[0], 8);
    std::memcpy(&s.disk, &block[8], 4);
    std::memcpy(&s.lba, &block[12], 4);
    std::memcpy(&s.version, &block[16], 8);
    if (magic != stamp_magic || s.disk != disk || s.lba != lba || s.version == 0) return std::nullopt;
    for (std::size_t i = 24; i < block_size; ++i)
        if (block[i] != filler(s, i)) return std::nullopt;
    return s;
}

}  // namespace ostrel::soak::testing
