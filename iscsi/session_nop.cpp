// NOP-Out: a ping answered by a NOP-In that echoes its data.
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
    if (itt == reserved_tag) return;
    pdu_header h(opcode::nop_in);
    h.set(common_fields::final, true);
    h.set(common_fields::lun, pdu.header.get(common_fields::lun));
    h.set(common_fields::initiator_task_tag, itt);
    h.set(nop_in_fields::target_transfer_tag, reserved_tag);
    fill_sequence_numbers(h, true);
    // The ping data comes back, within what the initiator accepts.
    auto echo = pdu.data.first(std::min<std::size_t>(pdu.data.size(),
                                                     login_.parameters.initiator_max_recv_data_segment_length));
    send(h, echo);
}

}  // namespace ostrel::iscsi
