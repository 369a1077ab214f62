// Names for what a SCSI command's answer carries, for people: SrbStatus,
// the SAM status byte, and sense data (key, ASC and ASCQ).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ostrel::server::scsi_names {

// "SRB_STATUS_SUCCESS"; flag bits (QUEUE_FROZEN, AUTOSENSE_VALID) are named
// after a '|'. Unknown values: "unknown".
std::string srb_status_name(std::uint8_t srb_status);
// "GOOD", "CHECK CONDITION", ...
std::string scsi_status_name(std::uint8_t scsi_status);

struct decoded_sense {
    std::uint8_t response_code = 0;  // 0x70/0x71 fixed, 0x72/0x73 descriptor
    std::uint8_t key = 0;
    std::uint8_t asc = 0;
    std::uint8_t ascq = 0;
    std::string key_name;   // "ILLEGAL REQUEST"
    std::string code_name;  // "INVALID COMMAND OPERATION CODE", or "" when not known here
};

// Fixed or descriptor format; nullopt when the bytes are neither.
std::optional<decoded_sense> decode_sense(std::span<const std::uint8_t> sense);

// "ILLEGAL REQUEST, INVALID FIELD IN CDB (asc 0x24 ascq 0x00)".
std::string describe_sense(const decoded_sense& sense);

inline constexpr std::uint8_t scsi_status_good = 0x00;
inline constexpr std::uint8_t scsi_status_check_condition = 0x02;

}  // namespace ostrel::server::scsi_names
