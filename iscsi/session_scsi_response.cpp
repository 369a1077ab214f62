// A task's end: once its data is in, to the port (or answered by the front
// end itself); the completion back on the worker, then Data-In and the SCSI
// Response.
#include "iscsi/session.h"

#include <algorithm>

namespace ostrel::iscsi {
namespace {

// Queued answers go out before this much piles up within one batch.
constexpr std::size_t output_flush_bytes = 1024 * 1024;
// Sense data room given to the port: SenseInfoBufferLength is one byte.
constexpr std::uint8_t sense_room = 255;
constexpr std::size_t sense_length_prefix = 2;

}  // namespace

void session::maybe_start(task& t) {
    if (closing_ || t.submitted) return;
    if (awaits_data(t)) return;
    if (t.own_answer) {
        command_answer a = std::move(*t.own_answer);
        t.own_answer.reset();
        return answer(t, std::move(a));
    }
    // A read goes to the port once its data has room until it is sent.
    if (t.read_length > 0 && t.read_room.bytes() < t.read_length) {
        if (!t.read_room.held()) t.read_room = write_reservation::open(session_reads_, services_.total_reads);
        if (!grant(t, t.read_room, waiting_for_reads_, t.read_length)) return;
    }
    submit(t);
}

void session::submit(task& t) {
    t.submitted = true;
    t.backend_tag = services_.next_command_tag.fetch_add(1);
    scsi_request r;
    r.disk = login_.disk;
    r.lun = t.lun;
    r.tag = t.backend_tag;
    r.queueing = t.queueing;
    r.cdb = std::move(t.cdb);
    r.data_out = std::move(t.data_out);
    r.data_in_length = t.read_length;
    r.sense_length = sense_room;
    mark(session_hop::submitted);
    // The session lives on while the port holds the command.
    services_.backend.submit(std::move(r), [self = shared_from_this(), itt = t.itt](scsi_result result) {
        self->complete(itt, std::move(result));
    });
}

void session::on_command_done(command_done& done) {
    auto it = tasks_.find(done.itt);
    if (it == tasks_.end() || !it->second.submitted) return;
    task& t = it->second;
    command_answer a = map_completion(std::move(done.result), t.reads ? t.read_length : t.write_length, t.reads);
    if (a.target_gone) services_.disk_gone(login_.disk);
    if (t.held_by) {
        const std::uint32_t tmf = *t.held_by;
        if (t.abort_confirmed) {
            finish(t);  // aborted: no answer (RFC 7143 4.2.3.4)
        } else {
            t.held_answer = std::move(a);
        }
        check_task_management(tmf);
        return;
    }
    answer(t, std::move(a));
}

void session::answer(task& t, command_answer a) {
    // The answer itself carries the window that the command's end opens.
    release_cmd_sn(t.counted);
    t.counted = false;
    send_answer(t, a);
    mark(session_hop::answer_queued);
    if (writer_.queued_bytes() >= output_flush_bytes && !answering_elsewhere_) flush_output();
    finish(t);
}

void session::finish(task& t) {
    for (const auto& b : t.bursts) transfer_tags_.erase(b.ttt);
    std::erase(waiting_for_writes_, t.itt);
    std::erase(waiting_for_reads_, t.itt);
    release_cmd_sn(t.counted);
    if (t.immediate) --immediate_in_flight_;
    tasks_.erase(t.itt);
    maybe_finish_logout();
}

bool session::send_data_in(task& t, command_answer& a, bool piggyback) {
    const session_parameters& p = login_.parameters;
    // Data-In: segments within the initiator's limit, sequences (F bit)
    // within MaxBurstLength, the status in the last one where allowed.
    const std::span<const std::uint8_t> data_in = writer_.hold(std::move(a.data_in), std::move(t.read_room));
    const std::size_t total = data_in.size();
    std::size_t offset = 0;
    while (offset < total) {
        const std::size_t burst_end =
            std::min(total, (offset / p.max_burst_length + 1) * std::size_t{p.max_burst_length});
        const std::size_t length = std::min<std::size_t>(p.initiator_max_recv_data_segment_length, burst_end - offset);
        const bool last = offset + length == total;
        pdu_header h(opcode::data_in);
        h.set(common_fields::final, offset + length == burst_end);
        h.set(common_fields::lun, t.lun_field);
        h.set(common_fields::initiator_task_tag, t.itt);
        h.set(data_in_fields::target_transfer_tag, reserved_tag);
        if (last && piggyback) {
            h.set(data_in_fields::status_present, true);
            h.set(data_in_fields::status, a.status);
            h.set(data_in_fields::overflow, a.overflow);
            h.set(data_in_fields::underflow, a.underflow);
            h.set(data_in_fields::residual_count, a.residual);
            fill_sequence_numbers(h, true);
        } else {
            fill_sequence_numbers(h, false);
            h.set(data_in_fields::stat_sn, 0);  // reserved without the S bit
        }
        h.set(data_in_fields::data_sn, t.input_sn++);
        h.set(data_in_fields::buffer_offset, static_cast<std::uint32_t>(offset));
        if (!send_held(h, data_in.subspan(offset, length))) return false;
        offset += length;
    }
    return true;
}

void session::send_scsi_response(const task& t, const command_answer& a) {
    pdu_header h(opcode::scsi_response);
    namespace f = scsi_response_fields;
    h.set(common_fields::final, true);
    h.set(common_fields::initiator_task_tag, t.itt);
    h.set(f::response, static_cast<std::uint8_t>(a.response));
    h.set(f::status, a.status);  // a target failure's too: see target_failure_answer
    if (t.reads && t.writes) {
        h.set(f::bidi_read_overflow, a.overflow);
        h.set(f::bidi_read_underflow, a.underflow);
        h.set(f::bidi_read_residual_count, a.residual);
    } else if (a.response == scsi_service_response::command_completed_at_target) {
        h.set(f::overflow, a.overflow);
        h.set(f::underflow, a.underflow);
        h.set(f::residual_count, a.residual);
    }
    fill_sequence_numbers(h, true);
    h.set(f::exp_data_sn, t.input_sn);
    if (a.sense.empty()) {
        send(h);
        return;
    }
    std::uint8_t prefix[sense_length_prefix];
    store_be16(prefix, static_cast<std::uint16_t>(a.sense.size()));
    send(h, a.sense, prefix);
}

void session::send_answer(task& t, command_answer& a) {
    const bool piggyback = a.status_in_data_in();
    if (!send_data_in(t, a, piggyback) || piggyback) return;
    send_scsi_response(t, a);
}

}  // namespace ostrel::iscsi
