// The two mode pages of the disk as they are at start-up. They are kept whole,
// page header included, so MODE SENSE returns exactly what MODE SELECT stored.
#pragma once

#include <array>
#include <cstdint>

namespace mode_page {
inline constexpr std::uint8_t caching = 0x08;                   // SBC-4
inline constexpr std::uint8_t informational_exceptions = 0x1C;  // SPC-5
inline constexpr std::uint8_t all_pages = 0x3F;

inline constexpr std::size_t caching_size = 20;
inline constexpr std::size_t informational_exceptions_size = 12;
}  // namespace mode_page

// Write cache disabled, read cache enabled, every other field 0.
std::array<std::uint8_t, mode_page::caching_size> initial_caching_page() noexcept;
// Every field 0: exceptions reported, no method of reporting (MRIE 0).
std::array<std::uint8_t, mode_page::informational_exceptions_size> initial_iec_page() noexcept;
