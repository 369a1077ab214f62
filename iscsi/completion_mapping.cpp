#include "iscsi/completion_mapping.h"

#include <algorithm>

namespace ostrel::iscsi {
namespace {

std::uint8_t byte(scsi_status s) {
    return static_cast<std::uint8_t>(s);
}

bool is_status(std::uint8_t srb, srb_status s) {
    return (srb & srb_status_mask) == static_cast<std::uint8_t>(s);
}

bool without_exception(std::uint8_t status) {
    return status == byte(scsi_status::good) || status == byte(scsi_status::condition_met);
}

// Fixed-format sense layout (SPC-4 table 48).
namespace fixed_sense {
constexpr std::size_t response_code = 0;
constexpr std::size_t sense_key = 2;
constexpr std::size_t additional_length = 7;
constexpr std::size_t asc = 12;
constexpr std::size_t ascq = 13;
constexpr std::size_t length = 18;
constexpr std::uint8_t current_error = 0x70;
}  // namespace fixed_sense

}  // namespace

bool command_answer::status_in_data_in() const {
    return response == scsi_service_response::command_completed_at_target && without_exception(status) &&
           sense.empty() && !data_in.empty();
}

std::vector<std::uint8_t> fixed_format_sense(sense_code code) {
    std::vector<std::uint8_t> s(fixed_sense::length, 0);
    s[fixed_sense::response_code] = fixed_sense::current_error;
    s[fixed_sense::sense_key] = code.key;
    s[fixed_sense::additional_length] = fixed_sense::length - (fixed_sense::additional_length + 1);
    s[fixed_sense::asc] = code.asc;
    s[fixed_sense::ascq] = code.ascq;
    return s;
}

command_answer status_answer(scsi_status status) {
    command_answer a;
    a.status = byte(status);
    return a;
}

command_answer check_condition_answer(sense_code code) {
    command_answer a = status_answer(scsi_status::check_condition);
    a.sense = fixed_format_sense(code);
    return a;
}

command_answer target_failure_answer(bool target_gone) {
    command_answer a;
    a.response = scsi_service_response::target_failure;
    // The Status field means nothing with this response (RFC 7143 11.4.3),
    // but initiators that read it alone would take 0 for GOOD: a write
    // never done would count as written.
    a.status = byte(scsi_status::check_condition);
    a.target_gone = target_gone;
    return a;
}

command_answer map_completion(scsi_result result, std::uint32_t expected_length, bool reads) {
    const std::uint8_t srb = result.srb_status;

    // The disk's program went away (the driver fails its commands with
    // NO_DEVICE; a target id that no longer resolves means the same).
    if (is_status(srb, srb_status::no_device) || is_status(srb, srb_status::invalid_target_id))
        return target_failure_answer(true);
    // Only LUN 0 exists behind each target: an initiator probing others.
    if (is_status(srb, srb_status::invalid_lun)) return check_condition_answer(sense_lun_not_supported);

    // A SCSI status other than GOOD is the answer, whatever SrbStatus came
    // with it (the driver reports CHECK CONDITION with several of them).
    if (!without_exception(result.scsi_status)) {
        command_answer a;
        a.status = result.scsi_status;
        a.sense = std::move(result.sense);
        return a;
    }

    if (is_status(srb, srb_status::success) || is_status(srb, srb_status::data_overrun)) {
        command_answer a;
        a.status = result.scsi_status;
        if (reads) {
            // Never more than the initiator asked for; the bytes actually sent
            // define the underflow.
            if (result.data_in.size() > expected_length) result.data_in.resize(expected_length);
            a.data_in = std::move(result.data_in);
        }
        if (result.overflow) {
            a.overflow = true;
            a.residual = result.residual;
        } else {
            std::uint32_t residual = reads ? expected_length - static_cast<std::uint32_t>(a.data_in.size())
                                           : std::min(result.residual, expected_length);
            a.underflow = residual > 0;
            a.residual = residual;
        }
        return a;
    }

    if (is_status(srb, srb_status::busy)) return status_answer(scsi_status::busy);
    // Ended by a reset or an abort that this initiator's session did not ask for.
    if (is_status(srb, srb_status::aborted) || is_status(srb, srb_status::request_flushed) ||
        is_status(srb, srb_status::bus_reset))
        return status_answer(scsi_status::task_aborted);
    // Any other port failure: the command did not complete at the target.
    return target_failure_answer(false);
}

}  // namespace ostrel::iscsi
