// Who the emulated disk says it is. Fixed-width ASCII fields: trailing blanks
// are part of the values and nothing is terminated.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace device_identity {
inline constexpr std::string_view vendor = "Talvenix";
inline constexpr std::string_view product = "Virtual Disk    ";
inline constexpr std::string_view revision = "3700";
inline constexpr std::string_view unit_serial_number = "OSTREL_DSN_1";
inline constexpr std::string_view media_serial_number = "OSTREL_MSN_1";
inline constexpr std::array<std::uint8_t, 8> eui64 = {0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00};

static_assert(vendor.size() == 8, "T10 VENDOR IDENTIFICATION is 8 bytes");
static_assert(product.size() == 16, "PRODUCT IDENTIFICATION is 16 bytes");
static_assert(revision.size() == 4, "PRODUCT REVISION LEVEL is 4 bytes");
static_assert(unit_serial_number.size() == 12);
static_assert(media_serial_number.size() == 12);
}  // namespace device_identity
