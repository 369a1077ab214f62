// NOP-Out: a ping answered by a NOP-In that echoes its data; and the
// target's own ping of a silent peer, a NOP-In that asks for a NOP-Out.
#include "iscsi/session.h"

#include <algorithm>

namespace ostrel::iscsi {

void session::on_nop_out(const received_pdu& pdu) {
    const std::uint32_t itt = pdu.header.get(common_fields::initiator_task_tag);
    if (!pdu.data_digest_ok) return reject(pdu.header, reject_reason::data_digest_error);
    auto place = take_cmd_sn(pdu.header);
    if (!place) return;
    place->give_back();
    // ITT reserved: an answer to a NOP-In of ours, or a bare CmdSN update.
    if (itt == reserved_tag) {
        if (ping_ttt_ == pdu.header.get(nop_out_fields::target_transfer_tag)) ping_ttt_.reset();
        return;
    }
    pdu_header h(opcode::nop_in);
    h.set(common_fields::final, true);
    h.set(common_fields::lun, pdu.header.get(common_fields::lun));
    h.set(common_fields::initiator_task_tag, itt);
    h.set(nop_in_fields::target_transfer_tag, reserved_tag);
    fill_sequence_numbers(h, true);
    // The ping data comes back, within what the initiator accepts.
    auto echo = pdu.data.first(
        std::min<std::size_t>(pdu.data.size(), login_.parameters.initiator_max_recv_data_segment_length));
    send(h, echo);
}

std::optional<std::chrono::steady_clock::time_point> session::check_liveness(
    std::chrono::steady_clock::time_point now) {
    const auto& o = services_.options;
    if (o.idle_timeout.count() <= 0) return std::nullopt;
    if (ping_ttt_) {
        if (now < ping_deadline_) return ping_deadline_;
        close_connection();  // no answer in time: the peer is gone or stuck
        return std::nullopt;
    }
    const auto idle_until = last_heard_ + o.idle_timeout;
    if (now < idle_until) return idle_until;

    // RFC 7143 11.19: the reserved ITT and a TTT of ours ask for a NOP-Out
    // with the same TTT; the StatSN does not advance.
    const std::uint32_t ttt = new_transfer_tag();
    pdu_header h(opcode::nop_in);
    h.set(common_fields::final, true);
    h.set(common_fields::initiator_task_tag, reserved_tag);
    h.set(nop_in_fields::target_transfer_tag, ttt);
    fill_sequence_numbers(h, false);
    if (!send(h)) return std::nullopt;
    ping_ttt_ = ttt;
    ping_deadline_ = now + o.nop_response_timeout;
    return ping_deadline_;
}

}  // namespace ostrel::iscsi
