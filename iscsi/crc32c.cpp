/*
 * Advances a running CRC32C state over a buffer, with the SSE4.2 instruction on x86-64 CPUs that
 * have it and with tables otherwise. Both paths take eight bytes a step and then the tail byte by
 * byte, and must reach the same state. Neither inverts the state, so a message can be fed in parts
 * of any size.
 */
#include "iscsi/crc32c.h"

#include <array>
#include <cstring>

namespace ostrel::iscsi {
namespace {

// Reflected Castagnoli polynomial.
constexpr std::uint32_t polynomial = 0x82f63b78;

// Slicing-by-8 tables for machines without a CRC32C instruction.
using table_set = std::array<std::array<std::uint32_t, 256>, 8>;

constexpr table_set make_tables() {
    table_set t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ polynomial : c >> 1;
        t[0][i] = c;
    }
    // t[s][i] is the CRC of byte i followed by s zero bytes. Each row builds on the one before and
    // on row 0, which must be complete first.
    for (std::uint32_t i = 0; i < 256; ++i)
        for (int s = 1; s < 8; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xff];
    return t;
}

constexpr table_set tables = make_tables();

std::uint32_t update_portable(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
    while (n >= 8) {
        // Little-endian words, the order in which the reflected CRC consumes bytes.
        std::uint32_t lo =
            std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
        std::uint32_t hi =
            std::uint32_t{p[4]} | std::uint32_t{p[5]} << 8 | std::uint32_t{p[6]} << 16 | std::uint32_t{p[7]} << 24;
        // The 32-bit state meets only the first four bytes. Byte 0 has seven more bytes behind it
        // in the block, hence table 7; byte 7 has none, hence table 0.
        lo ^= crc;
        crc = tables[7][lo & 0xff] ^ tables[6][(lo >> 8) & 0xff] ^ tables[5][(lo >> 16) & 0xff] ^ tables[4][lo >> 24] ^
              tables[3][hi & 0xff] ^ tables[2][(hi >> 8) & 0xff] ^ tables[1][(hi >> 16) & 0xff] ^ tables[0][hi >> 24];
        p += 8;
        n -= 8;
    }
    while (n--) crc = (crc >> 8) ^ tables[0][(crc ^ *p++) & 0xff];
    return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t update_sse42(std::uint32_t crc, const std::uint8_t* p, std::size_t n) {
    std::uint64_t c = crc;
    while (n >= 8) {
        std::uint64_t word;
        // memcpy because p need not be aligned for a 64-bit load.
        std::memcpy(&word, p, 8);
        c = __builtin_ia32_crc32di(c, word);
        p += 8;
        n -= 8;
    }
    auto c32 = static_cast<std::uint32_t>(c);
    while (n--) c32 = __builtin_ia32_crc32qi(c32, *p++);
    return c32;
}

using update_fn = std::uint32_t (*)(std::uint32_t, const std::uint8_t*, std::size_t);
const update_fn chosen_update = __builtin_cpu_supports("sse4.2") ? update_sse42 : update_portable;
#endif

}  // namespace

std::uint32_t crc32c_update(std::uint32_t state, std::span<const std::uint8_t> bytes) {
#if defined(__x86_64__)
    return chosen_update(state, bytes.data(), bytes.size());
#else
    return update_portable(state, bytes.data(), bytes.size());
#endif
}

std::uint32_t crc32c_update_portable(std::uint32_t state, std::span<const std::uint8_t> bytes) {
    return update_portable(state, bytes.data(), bytes.size());
}

}  // namespace ostrel::iscsi
