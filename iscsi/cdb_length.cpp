#include "iscsi/cdb_length.h"

#include <array>

namespace ostrel::iscsi {

std::optional<std::uint8_t> cdb_length_for_opcode(std::uint8_t operation_code) {
    // The group is the top three bits of the operation code; 0 means "no fixed length".
    static constexpr std::array<std::uint8_t, 8> length_by_group{6, 10, 10, 0, 16, 12, 0, 0};
    std::uint8_t length = length_by_group[operation_code >> 5];
    if (length == 0) return std::nullopt;
    return length;
}

bool cdb_may_exceed_field(std::uint8_t operation_code) {
    return !cdb_length_for_opcode(operation_code);
}

}  // namespace ostrel::iscsi
