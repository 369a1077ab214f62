// Every sense key and additional sense code the target reports, named once
// (SPC-5). All of them carry ASCQ 0x00.
#pragma once

#include <cstdint>

#include "scsi/byte_buffers.h"
#include "scsi/vdisk_request.h"

struct sense_code {
    std::uint8_t key;
    std::uint8_t asc;
    std::uint8_t ascq;
};

namespace sense_key {
inline constexpr std::uint8_t no_sense = 0x0;
inline constexpr std::uint8_t medium_error = 0x3;
inline constexpr std::uint8_t illegal_request = 0x5;
}  // namespace sense_key

namespace sense {
inline constexpr sense_code no_sense{sense_key::no_sense, 0x00, 0x00};
inline constexpr sense_code medium_error{sense_key::medium_error, 0x00, 0x00};
inline constexpr sense_code invalid_field_in_cdb{sense_key::illegal_request, 0x24, 0x00};
inline constexpr sense_code invalid_command_operation_code{sense_key::illegal_request, 0x20, 0x00};
inline constexpr sense_code parameter_list_length_error{sense_key::illegal_request, 0x1A, 0x00};
inline constexpr sense_code lba_out_of_range{sense_key::illegal_request, 0x21, 0x00};
// An unsupported VPD or mode page is reported without an additional sense
// code, not as INVALID FIELD IN CDB.
inline constexpr sense_code unsupported_page{sense_key::illegal_request, 0x00, 0x00};
}  // namespace sense

inline byte_vector fixed_format_sense(sense_code code) {
    return fixed_format_sense(code.key, code.asc, code.ascq);
}

// The refusal a command handler throws: `throw refusal(sense::lba_out_of_range);`.
inline check_condition refusal(sense_code code) {
    return check_condition(code.key, code.asc, code.ascq);
}
