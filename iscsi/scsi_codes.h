// The few SCSI and Storport numbers the front end needs to translate a
// finished request block into an iSCSI answer, each named once. The front end
// interprets no command; these only carry the port's answer.
#pragma once

#include <cstdint>

namespace ostrel::iscsi {

// SCSI status byte (SAM).
enum class scsi_status : std::uint8_t {
    good = 0x00,
    check_condition = 0x02,
    condition_met = 0x04,
    busy = 0x08,
    reservation_conflict = 0x18,
    task_set_full = 0x28,
    aca_active = 0x30,
    task_aborted = 0x40,
};

// The SrbStatus values the front end tells apart (low six bits; the two
// high bits are flags). They are Storport's numbers; the port's backend,
// which sees both, checks that they agree.
enum class srb_status : std::uint8_t {
    success = 0x01,
    aborted = 0x02,
    error = 0x04,
    busy = 0x05,
    invalid_request = 0x06,
    no_device = 0x08,
    bus_reset = 0x0e,
    data_overrun = 0x12,
    request_flushed = 0x16,
    invalid_lun = 0x20,
    invalid_target_id = 0x21,
    bad_function = 0x22,
};
inline constexpr std::uint8_t srb_status_autosense_valid = 0x80;
inline constexpr std::uint8_t srb_status_mask = 0x3f;

// SRB functions of the task-management requests handed to the port.
enum class srb_function : std::uint8_t {
    abort_command = 0x10,
    reset_device = 0x13,
    reset_logical_unit = 0x20,
};

// Fixed-format sense data (SPC) for the answers the front end makes itself:
// a command it cannot carry, data lost to a digest error, data that never came.
struct sense_code {
    std::uint8_t key;
    std::uint8_t asc;
    std::uint8_t ascq;
};
inline constexpr sense_code sense_invalid_field_in_cdb{0x05, 0x24, 0x00};
inline constexpr sense_code sense_lun_not_supported{0x05, 0x25, 0x00};
inline constexpr sense_code sense_protocol_service_crc_error{0x0b, 0x47, 0x05};
inline constexpr sense_code sense_initiator_response_timeout{0x0b, 0x4b, 0x06};

}  // namespace ostrel::iscsi
