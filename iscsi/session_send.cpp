// What every answer of the session shares: the sequence numbers it carries,
// sending (queued, and flushed by the worker before it waits and after each
// batch of completions) that closes the connection when it fails, Reject,
// and the target transfer tags that R2T and text continuation hand out.
#include "iscsi/session.h"

namespace ostrel::iscsi {

void session::fill_sequence_numbers(pdu_header& h, bool advance_stat_sn) {
    h.set(target_sequence_fields::stat_sn, advance_stat_sn ? stat_sn_++ : stat_sn_);
    h.set(target_sequence_fields::exp_cmd_sn, window_->expected());
    h.set(target_sequence_fields::max_cmd_sn, window_->maximum());
}

bool session::send(pdu_header& h, std::span<const std::uint8_t> data, std::span<const std::uint8_t> prefix) {
    if (closing_) return false;
    writer_.queue(h, data, prefix);
    return true;
}

bool session::send_held(pdu_header& h, std::span<const std::uint8_t> data) {
    if (closing_) return false;
    writer_.queue_held(h, data);
    return true;
}

bool session::flush_output() {
    // What was queued before the connection began closing still goes: a
    // Reject before the close, the Logout Response.
    if (writer_.queued_bytes() == 0) return true;
    if (!writer_.flush()) {
        close_connection();
        return false;
    }
    mark(session_hop::answer_sent);
    return true;
}

void session::reject(const pdu_header& rejected, reject_reason reason) {
    pdu_header h(opcode::reject);
    h.set(common_fields::final, true);
    h.set(reject_fields::reason, static_cast<std::uint8_t>(reason));
    h.set(common_fields::initiator_task_tag, reserved_tag);
    fill_sequence_numbers(h, true);
    // The data segment is the header of the rejected PDU.
    send(h, rejected.bytes);
}

void session::protocol_failure(const pdu_header& rejected) {
    reject(rejected, reject_reason::protocol_error);
    close_connection();
}

void session::refuse(const pdu_header& rejected, refusal r) {
    reject(rejected, r.reason);
    if (r.closes) close_connection();
}

std::uint32_t session::new_transfer_tag() {
    std::uint32_t t;
    do t = next_ttt_++;
    while (t == reserved_tag || transfer_tags_.count(t) || t == text_ttt_ || t == ping_ttt_);
    return t;
}

}  // namespace ostrel::iscsi
