// The numbers of the iSCSI protocol (RFC 7143), each named once.
#pragma once

#include <cstdint>

namespace ostrel::iscsi {

// Operation codes, low six bits of byte 0 of every header.
enum class opcode : std::uint8_t {
    // initiator to target
    nop_out = 0x00,
    scsi_command = 0x01,
    task_management_request = 0x02,
    login_request = 0x03,
    text_request = 0x04,
    data_out = 0x05,
    logout_request = 0x06,
    snack_request = 0x10,
    // target to initiator
    nop_in = 0x20,
    scsi_response = 0x21,
    task_management_response = 0x22,
    login_response = 0x23,
    text_response = 0x24,
    data_in = 0x25,
    logout_response = 0x26,
    ready_to_transfer = 0x31,
    async_message = 0x32,
    reject = 0x3f,
};

// The tag value that means "no task" (ITT of an unsolicited NOP-In, TTT of
// unsolicited data).
inline constexpr std::uint32_t reserved_tag = 0xffffffff;

enum class reject_reason : std::uint8_t {
    data_digest_error = 0x02,
    snack_reject = 0x03,
    protocol_error = 0x04,
    command_not_supported = 0x05,
    immediate_command_reject = 0x06,
    task_in_progress = 0x07,
    invalid_data_ack = 0x08,
    invalid_pdu_field = 0x09,
    long_operation_reject = 0x0a,
    waiting_for_logout = 0x0c,
};

// Login Response Status-Class and Status-Detail, as one 16-bit value.
enum class login_status : std::uint16_t {
    success = 0x0000,
    initiator_error = 0x0200,
    authentication_failure = 0x0201,
    authorization_failure = 0x0202,
    not_found = 0x0203,
    target_removed = 0x0204,
    unsupported_version = 0x0205,
    too_many_connections = 0x0206,
    missing_parameter = 0x0207,
    cannot_include_in_session = 0x0208,
    session_type_not_supported = 0x0209,
    session_does_not_exist = 0x020a,
    invalid_during_login = 0x020b,
    target_error = 0x0300,
    service_unavailable = 0x0301,
    out_of_resources = 0x0302,
};

// Login stages (CSG and NSG).
enum class login_stage : std::uint8_t {
    security_negotiation = 0,
    operational_negotiation = 1,
    full_feature_phase = 3,
};

// The Response field of a SCSI Response.
enum class scsi_service_response : std::uint8_t {
    command_completed_at_target = 0x00,
    target_failure = 0x01,
};

// Task management functions (byte 1 of the request, low seven bits).
enum class task_function : std::uint8_t {
    abort_task = 1,
    abort_task_set = 2,
    clear_aca = 3,
    clear_task_set = 4,
    logical_unit_reset = 5,
    target_warm_reset = 6,
    target_cold_reset = 7,
    task_reassign = 8,
};

enum class task_response : std::uint8_t {
    function_complete = 0,
    task_does_not_exist = 1,
    lun_does_not_exist = 2,
    task_still_allegiant = 3,
    task_allegiance_reassignment_not_supported = 4,
    function_not_supported = 5,
    function_authorization_failed = 6,
    function_rejected = 255,
};

enum class logout_reason : std::uint8_t {
    close_session = 0,
    close_connection = 1,
    remove_connection_for_recovery = 2,
};

enum class logout_response : std::uint8_t {
    closed = 0,
    cid_not_found = 1,
    recovery_not_supported = 2,
    cleanup_failed = 3,
};

// Task attributes of a SCSI Command (byte 1, low three bits).
enum class task_attribute : std::uint8_t {
    untagged = 0,
    simple = 1,
    ordered = 2,
    head_of_queue = 3,
    aca = 4,
};

// Additional header segment types.
enum class ahs_type : std::uint8_t {
    extended_cdb = 1,
    bidirectional_read_length = 2,
};

}  // namespace ostrel::iscsi
