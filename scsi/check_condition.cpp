#include <cstddef>

#include "scsi/sense_codes.h"
#include "scsi/vdisk_request.h"

namespace {

// Fixed-format sense data (SPC-5), as far as the target fills it.
namespace fixed_sense {
constexpr std::size_t response_code = 0;
constexpr std::size_t sense_key = 2;
constexpr std::size_t additional_sense_length = 7;
constexpr std::size_t additional_sense_code = 12;
constexpr std::size_t additional_sense_code_qualifier = 13;
constexpr std::size_t size = 18;

constexpr std::uint8_t current_error = 0x70;  // VALID 0: no INFORMATION
constexpr std::uint8_t sense_key_mask = 0x0F;
constexpr std::uint8_t bytes_after_length = size - (additional_sense_length + 1);
}  // namespace fixed_sense

}  // namespace

byte_vector fixed_format_sense(std::uint8_t sense_key, std::uint8_t asc, std::uint8_t ascq) {
    byte_vector sense(fixed_sense::size, 0);
    sense[fixed_sense::response_code] = fixed_sense::current_error;
    sense[fixed_sense::sense_key] = sense_key & fixed_sense::sense_key_mask;
    sense[fixed_sense::additional_sense_length] = fixed_sense::bytes_after_length;
    sense[fixed_sense::additional_sense_code] = asc;
    sense[fixed_sense::additional_sense_code_qualifier] = ascq;
    return sense;
}

check_condition::check_condition(std::uint8_t sense_key, std::uint8_t asc, std::uint8_t ascq)
    : std::runtime_error("scsi check condition"), sense(fixed_format_sense(sense_key, asc, ascq)) {}
