/*
 * Decodes a 64-bit LUN field by its top two bits: 0x4005000000000000 gives 5, while nonzero low 48
 * bits give unaddressable_lun.
 */
#include "iscsi/lun_address.h"

namespace ostrel::iscsi {

std::uint16_t decode_lun(std::uint64_t field) {
    const std::uint8_t method = static_cast<std::uint8_t>(field >> 62);
    const std::uint64_t rest = field & ((std::uint64_t{1} << 48) - 1);
    if ((method == 0 || method == 1) && rest == 0) return static_cast<std::uint16_t>((field >> 48) & 0x3fff);
    return unaddressable_lun;
}

}  // namespace ostrel::iscsi
