// The 8-byte LUN field of iSCSI PDUs as the port numbers logical units.
#pragma once

#include <cstdint>

namespace ostrel::iscsi {

// What a LUN field that names no unit the port can address decodes to: a
// LUN no disk has, so that the port answers for it as for any absent unit.
inline constexpr std::uint16_t unaddressable_lun = 0xffff;

// LUN 0 to 16383 in the SAM-2 single-level formats (peripheral and flat
// addressing); anything else is unaddressable_lun.
std::uint16_t decode_lun(std::uint64_t field);

}  // namespace ostrel::iscsi
