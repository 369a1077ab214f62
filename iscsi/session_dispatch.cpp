// The one dispatcher of full feature phase: each PDU to the handler of its
// opcode, and the CmdSN accounting that every numbered request goes through.
#include "iscsi/session.h"

namespace ostrel::iscsi {

std::optional<cmd_sn_place> session::take_cmd_sn(const pdu_header& header) {
    if (header.get(common_fields::immediate)) return cmd_sn_place{};
    // RFC 7143 3.2.2.1: outside the window or a duplicate is silently ignored.
    if (window_->receive(header.get(initiator_sequence_fields::cmd_sn)) == command_window::verdict::ignore)
        return std::nullopt;
    return cmd_sn_place{*window_};
}

void session::release_cmd_sn(bool counted) {
    if (counted) window_->finished();
}

void session::handle_pdu(const received_pdu& pdu) {
    const opcode op = pdu.header.op();
    if (logout_itt_ && op != opcode::nop_out && op != opcode::data_out) {
        // RFC 7143 11.14: nothing new after a Logout.
        reject(pdu.header, reject_reason::waiting_for_logout);
        return;
    }
    switch (op) {
    case opcode::nop_out: return on_nop_out(pdu);
    case opcode::scsi_command: mark(session_hop::command_received); return on_scsi_command(pdu);
    case opcode::data_out: return on_data_out(pdu);
    case opcode::task_management_request: return on_task_management(pdu);
    case opcode::text_request: return on_text(pdu);
    case opcode::logout_request: return on_logout(pdu);
    case opcode::login_request:
        // Only one login per connection.
        return protocol_failure(pdu.header);
    case opcode::snack_request:
        // SNACK needs ErrorRecoveryLevel 1; ours is 0.
        return reject(pdu.header, reject_reason::snack_reject);
    default: return reject(pdu.header, reject_reason::command_not_supported);
    }
}

}  // namespace ostrel::iscsi
