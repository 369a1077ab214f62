// SCSI operation codes of the commands tests send, named once for every
// folder of tests/. They are written here from the command set, not taken
// from the product, so that a code the product gets wrong shows.
#pragma once

#include <cstdint>

namespace ostrel::scsi::testing {

namespace op {

inline constexpr std::uint8_t test_unit_ready = 0x00;
inline constexpr std::uint8_t write6 = 0x0A;
inline constexpr std::uint8_t inquiry = 0x12;
inline constexpr std::uint8_t read_capacity10 = 0x25;
inline constexpr std::uint8_t read10 = 0x28;
inline constexpr std::uint8_t write10 = 0x2A;
inline constexpr std::uint8_t synchronize_cache10 = 0x35;
inline constexpr std::uint8_t xdwriteread10 = 0x53;
inline constexpr std::uint8_t variable_length = 0x7F;
inline constexpr std::uint8_t read16 = 0x88;
inline constexpr std::uint8_t write16 = 0x8A;

}  // namespace op

}  // namespace ostrel::scsi::testing
