/*
 * Writes byte runs into the header and converts the opcode bits to and from the enum.
 */
#include "iscsi/pdu_header.h"

#include <algorithm>
#include <cassert>

namespace ostrel::iscsi {

void pdu_header::set(bytes_field f, std::span<const std::uint8_t> v) {
    assert(v.size() <= f.length);
    // Cleared first, so a 10-byte CDB is followed by six zero bytes.
    std::fill_n(&bytes[f.offset], f.length, std::uint8_t{0});
    std::copy(v.begin(), v.end(), &bytes[f.offset]);
}

opcode pdu_header::op() const {
    return static_cast<opcode>(get(common_fields::opcode));
}

void pdu_header::set_opcode(opcode op) {
    set(common_fields::opcode, static_cast<std::uint8_t>(op));
}

}  // namespace ostrel::iscsi
