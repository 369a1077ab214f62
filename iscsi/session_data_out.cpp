// A write's data: immediate and unsolicited Data-Out inside the first burst,
// then R2Ts for the rest and the solicited Data-Out that answers them.
#include "iscsi/session.h"

#include <algorithm>
#include <cassert>

namespace ostrel::iscsi {

void session::place_data(task& t, std::uint32_t offset, std::span<const std::uint8_t> data, bool digest_ok) {
    if (!digest_ok) {
        // RFC 7143 7.8 (b): end the command with CHECK CONDITION once the
        // outstanding data has arrived, and ask for no more.
        if (!t.own_answer) t.own_answer = check_condition_answer(sense_protocol_service_crc_error);
        t.next_r2t_offset = t.write_length;
        return;
    }
    if (t.own_answer) return;
    const std::size_t end = std::size_t{offset} + data.size();
    assert(end <= t.write_length);
    // Address space for the data asked for so far, doubling, so that the
    // buffer is copied seldom as it grows; memory is touched only up to the
    // furthest byte that came.
    if (t.data_out.capacity() < end)
        t.data_out.reserve(
            std::min<std::size_t>(t.write_length, std::max<std::size_t>(end, 2 * t.data_out.capacity())));
    if (offset == t.data_out.size()) {
        t.data_out.insert(t.data_out.end(), data.begin(), data.end());
        return;
    }
    if (t.data_out.size() < end) t.data_out.resize(end);
    std::copy(data.begin(), data.end(), t.data_out.begin() + offset);
}

bool session::awaits_data(const task& t) {
    if (!t.writes) return false;
    return !t.submitted && (t.unsolicited_open || !t.bursts.empty() || t.next_r2t_offset < t.write_length);
}

void session::await_data(task& t, std::chrono::steady_clock::time_point now) {
    if (!awaits_data(t)) return;
    t.data_deadline = now + services_.options.write_data_timeout;
    next_data_check_ = std::min({next_data_check_, t.data_deadline, t.whole_deadline});
}

void session::end_overdue_writes(std::chrono::steady_clock::time_point now) {
    next_data_check_ = std::chrono::steady_clock::time_point::max();
    std::vector<std::uint32_t> overdue;
    for (auto& [itt, t] : tasks_) {
        if (!awaits_data(t)) continue;
        // Waiting for room of ours is not the peer's delay; only the whole
        // write's limit runs then.
        const bool peer_owes = t.unsolicited_open || !t.bursts.empty();
        if (t.whole_deadline <= now || (peer_owes && t.data_deadline <= now)) {
            overdue.push_back(itt);
        } else {
            next_data_check_ =
                std::min({next_data_check_, peer_owes ? t.data_deadline : t.whole_deadline, t.whole_deadline});
        }
    }
    // Data for them that comes later finds no task and is rejected.
    for (auto itt : overdue) answer(tasks_.at(itt), check_condition_answer(sense_initiator_response_timeout));
}

bool session::grant(task& t, write_reservation& room, std::deque<std::uint32_t>& line, std::uint32_t n) {
    auto in_line = std::find(line.begin(), line.end(), t.itt);
    // Those who wait go first: room that comes back is theirs.
    if (!line.empty() && in_line != line.begin()) {
        if (in_line == line.end()) line.push_back(t.itt);
        return false;
    }
    if (!room.grow(n)) {
        if (in_line == line.end()) line.push_back(t.itt);
        return false;
    }
    if (in_line != line.end()) line.pop_front();
    return true;
}

void session::serve_waiting() {
    for (auto* line : {&waiting_for_writes_, &waiting_for_reads_}) {
        while (!line->empty() && !closing_) {
            const std::uint32_t itt = line->front();
            auto it = tasks_.find(itt);
            if (it == tasks_.end()) {
                line->pop_front();
                continue;
            }
            if (line == &waiting_for_writes_) {
                issue_r2ts(it->second);
            } else {
                maybe_start(it->second);
            }
            // Still first in line: no room yet.
            if (!line->empty() && line->front() == itt) break;
        }
    }
}

void session::issue_r2ts(task& t) {
    if (t.own_answer) t.next_r2t_offset = t.write_length;
    if (t.next_r2t_offset >= t.write_length) std::erase(waiting_for_writes_, t.itt);
    const session_parameters& p = login_.parameters;
    while (t.bursts.size() < p.max_outstanding_r2t && t.next_r2t_offset < t.write_length && !closing_) {
        // Each burst's room is taken as it is asked for; the rest of the
        // write waits for room, and so does every later write.
        const std::uint32_t length = std::min(p.max_burst_length, t.write_length - t.next_r2t_offset);
        if (!grant(t, t.reservation, waiting_for_writes_, length)) return;
        r2t_burst b;
        b.ttt = new_transfer_tag();
        b.offset = t.next_r2t_offset;
        b.length = length;
        t.next_r2t_offset += b.length;
        transfer_tags_[b.ttt] = t.itt;
        t.bursts.push_back(b);

        pdu_header h(opcode::ready_to_transfer);
        h.set(common_fields::final, true);
        h.set(common_fields::lun, t.lun_field);
        h.set(common_fields::initiator_task_tag, t.itt);
        h.set(r2t_fields::target_transfer_tag, b.ttt);
        fill_sequence_numbers(h, false);
        h.set(r2t_fields::r2t_sn, t.input_sn++);
        h.set(r2t_fields::buffer_offset, b.offset);
        h.set(r2t_fields::desired_data_transfer_length, b.length);
        send(h);
    }
}

namespace {

// A DataSN that is not the next of its sequence means an earlier PDU was lost
// to a digest error (RFC 7143 7.9): as for a damaged PDU, the command ends in
// CHECK CONDITION once its data is in, and the connection goes on. Expected
// from here on is the one after the PDU that came.
bool in_sequence(std::uint32_t data_sn, std::uint32_t& expected) {
    const bool next = data_sn == expected;
    expected = data_sn + 1;
    return next;
}

}  // namespace

void session::on_data_out(const received_pdu& pdu) {
    const pdu_header& h = pdu.header;
    namespace f = data_out_fields;
    const std::uint32_t itt = h.get(common_fields::initiator_task_tag);
    const std::uint32_t ttt = h.get(f::target_transfer_tag);
    const std::uint32_t offset = h.get(f::buffer_offset);
    const std::uint32_t data_sn = h.get(f::data_sn);
    const auto length = static_cast<std::uint32_t>(pdu.data.size());
    const bool final = h.get(common_fields::final);

    auto it = tasks_.find(itt);
    if (it == tasks_.end() || !it->second.writes || it->second.submitted)
        return reject(h, reject_reason::invalid_pdu_field);
    task& t = it->second;
    if (!pdu.data_digest_ok) reject(h, reject_reason::data_digest_error);

    if (ttt == reserved_tag) {
        // Unsolicited data: in order, inside the first burst.
        if (!t.unsolicited_open || offset != t.unsolicited_received ||
            std::uint64_t{offset} + length > t.unsolicited_length)
            return protocol_failure(h);
        const bool next = in_sequence(data_sn, t.unsolicited_next_data_sn);
        // Unsolicited data is taken as it comes: with no room for it, it is
        // dropped and its write ends in TASK SET FULL once its burst is in.
        if (!t.own_answer && !t.reservation.grow(length)) {
            t.own_answer = status_answer(scsi_status::task_set_full);
            t.next_r2t_offset = t.write_length;
        }
        place_data(t, offset, pdu.data, pdu.data_digest_ok && next);
        t.unsolicited_received += length;
        await_data(t, std::chrono::steady_clock::now());
        if (final || t.unsolicited_received == t.unsolicited_length) {
            // The initiator may end the first burst early.
            t.unsolicited_open = false;
            t.unsolicited_length = t.unsolicited_received;
            if (!t.own_answer) t.next_r2t_offset = t.unsolicited_length;
            issue_r2ts(t);
        }
    } else {
        auto b = std::find_if(t.bursts.begin(), t.bursts.end(), [&](const r2t_burst& x) { return x.ttt == ttt; });
        if (b == t.bursts.end()) return reject(h, reject_reason::invalid_pdu_field);
        // DataPDUInOrder=Yes: each PDU continues where the last one ended.
        // A break in the offsets cannot be told from a framing fault, and
        // ends the connection; one in DataSN is handled in in_sequence().
        if (offset != b->offset + b->received || length > b->length - b->received) return protocol_failure(h);
        const bool next = in_sequence(data_sn, b->next_data_sn);
        place_data(t, offset, pdu.data, pdu.data_digest_ok && next);
        b->received += length;
        await_data(t, std::chrono::steady_clock::now());
        if (b->received == b->length) {
            transfer_tags_.erase(b->ttt);
            t.bursts.erase(b);
            issue_r2ts(t);
        } else if (final) {
            return protocol_failure(h);  // the sequence ended short of what was asked
        }
    }
    maybe_start(t);
}

}  // namespace ostrel::iscsi
