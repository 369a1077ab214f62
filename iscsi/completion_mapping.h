// The one translation from a finished port command (SrbStatus, ScsiStatus,
// sense, data, residual) to what the initiator is told.
#pragma once

#include <cstdint>
#include <vector>

#include "iscsi/iscsi_backend.h"
#include "iscsi/iscsi_codes.h"
#include "iscsi/scsi_codes.h"

namespace ostrel::iscsi {

struct command_answer {
    scsi_service_response response = scsi_service_response::command_completed_at_target;
    std::uint8_t status = 0;            // SCSI status, meaningful when the command completed at the target
    std::vector<std::uint8_t> sense;    // sent after the 2-byte SenseLength
    std::vector<std::uint8_t> data_in;  // sent in Data-In PDUs before the status
    bool overflow = false;
    bool underflow = false;
    std::uint32_t residual = 0;
    // The disk's program is gone: its sessions are to be closed.
    bool target_gone = false;

    // RFC 7143 11.7.4: status may ride in the last Data-In only when the
    // command ended without an exception and has no sense data.
    bool status_in_data_in() const;
};

// expected_length: the Expected Data Transfer Length of the command (or, for
// a bidirectional one, of its read part); reads: whether data flows to the
// initiator.
command_answer map_completion(scsi_result result, std::uint32_t expected_length, bool reads);

// A status without sense or data that the front end gives itself.
command_answer status_answer(scsi_status status);

// A CHECK CONDITION that the front end makes itself, with fixed-format sense.
command_answer check_condition_answer(sense_code code);

// A command ended with iSCSI Response "Target Failure".
command_answer target_failure_answer(bool target_gone);

// Fixed-format sense data (SPC-4 4.5.3) for a sense code.
std::vector<std::uint8_t> fixed_format_sense(sense_code code);

}  // namespace ostrel::iscsi
