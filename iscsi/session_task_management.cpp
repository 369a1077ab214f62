// Task Management Function Request: the functions the port can carry out as
// request-block functions, the tasks each covers held until the port answers.
#include "iscsi/session.h"

#include "iscsi/lun_address.h"

namespace ostrel::iscsi {
namespace {

task_response task_response_for(std::uint8_t srb) {
    switch (static_cast<srb_status>(srb & srb_status_mask)) {
    case srb_status::success: return task_response::function_complete;
    // What the driver answers to every task-management request: the port
    // cannot carry the function out.
    case srb_status::bad_function:
    case srb_status::invalid_request: return task_response::function_not_supported;
    case srb_status::invalid_lun: return task_response::lun_does_not_exist;
    default: return task_response::function_rejected;
    }
}

}  // namespace

void session::send_task_response(std::uint32_t itt, task_response response, bool counted) {
    release_cmd_sn(counted);
    pdu_header h(opcode::task_management_response);
    h.set(common_fields::final, true);
    h.set(common_fields::initiator_task_tag, itt);
    h.set(task_response_fields::response, static_cast<std::uint8_t>(response));
    fill_sequence_numbers(h, true);
    send(h);
}

template <typename Matches>
std::vector<std::uint32_t> session::cover(Matches&& matches) {
    std::vector<std::uint32_t> at_port;
    std::vector<std::uint32_t> gathering;
    for (auto& [task_itt, t] : tasks_) {
        if (!matches(t) || t.held_by) continue;
        (t.submitted ? at_port : gathering).push_back(task_itt);
    }
    for (auto task_itt : gathering) finish(tasks_.at(task_itt));
    return at_port;
}

void session::abort_covered(std::uint32_t itt, bool counted, std::uint16_t lun, std::vector<std::uint32_t> at_port) {
    if (at_port.empty()) return send_task_response(itt, task_response::function_complete, counted);
    start_task_management(itt, counted, std::move(at_port), static_cast<std::uint8_t>(srb_function::abort_command),
                          login_.disk, lun);
}

void session::abort_one_task(const pdu_header& h, std::uint32_t itt, bool counted, std::uint16_t lun) {
    namespace f = task_request_fields;
    const std::uint32_t referenced = h.get(f::referenced_task_tag);
    auto it = tasks_.find(referenced);
    if (it == tasks_.end()) {
        // RFC 7143 11.5.1: a command not received yet, numbered inside
        // the window and before this request, counts as received and
        // aborted; otherwise the task does not exist.
        const std::uint32_t ref = h.get(f::ref_cmd_sn);
        const bool not_yet_received = !serial_less(ref, window_->expected()) && !serial_less(window_->maximum(), ref) &&
                                      serial_less(ref, h.get(f::cmd_sn));
        if (not_yet_received && window_->receive(ref) == command_window::verdict::accept) window_->finished();
        return send_task_response(itt,
                                  not_yet_received ? task_response::function_complete
                                                   : task_response::task_does_not_exist,
                                  counted);
    }
    if (it->second.held_by) return send_task_response(itt, task_response::function_rejected, counted);
    abort_covered(itt, counted, lun, cover([&](const task& t) { return t.itt == referenced; }));
}

void session::on_task_management(const received_pdu& pdu) {
    const pdu_header& h = pdu.header;
    namespace f = task_request_fields;
    const std::uint32_t itt = h.get(common_fields::initiator_task_tag);
    if (login_.type == session_type::discovery) return reject(h, reject_reason::protocol_error);
    if (task_management_.count(itt)) return reject(h, reject_reason::task_in_progress);
    auto place = take_cmd_sn(h);
    if (!place) return;
    // Given back with the Task Management Function Response.
    const bool counted = place->keep();

    const auto function = static_cast<task_function>(h.get(f::function));
    const std::uint16_t lun = decode_lun(h.get(common_fields::lun));
    switch (function) {
    case task_function::abort_task: return abort_one_task(h, itt, counted, lun);
    case task_function::abort_task_set:
        // Storport has no function for a task set: each task of this
        // session on the LUN is aborted by its own ABORT_COMMAND.
        return abort_covered(itt, counted, lun, cover([&](const task& t) { return t.lun == lun; }));
    case task_function::logical_unit_reset:
        return start_task_management(itt, counted, cover([&](const task& t) { return t.lun == lun; }),
                                     static_cast<std::uint8_t>(srb_function::reset_logical_unit), login_.disk, lun);
    case task_function::target_warm_reset:
        return start_task_management(itt, counted, cover([](const task&) { return true; }),
                                     static_cast<std::uint8_t>(srb_function::reset_device), login_.disk, lun);
    case task_function::task_reassign:
        return send_task_response(itt, task_response::task_allegiance_reassignment_not_supported, counted);
    default:
        // CLEAR ACA, CLEAR TASK SET, TARGET COLD RESET: the port has no
        // request-block function for them.
        return send_task_response(itt, task_response::function_not_supported, counted);
    }
}

void session::start_task_management(std::uint32_t tmf_itt, bool counted, std::vector<std::uint32_t> affected,
                                    std::uint8_t function, disk_address disk, std::uint16_t lun) {
    pending_task_management& m = task_management_[tmf_itt];
    m.itt = tmf_itt;
    m.counted = counted;
    for (auto task_itt : affected) tasks_.at(task_itt).held_by = tmf_itt;

    auto self = shared_from_this();
    if (function == static_cast<std::uint8_t>(srb_function::abort_command)) {
        m.answers_awaited = static_cast<unsigned>(affected.size());
        for (auto task_itt : affected) {
            task_management_request r{disk, lun, function, tasks_.at(task_itt).backend_tag};
            services_.backend.manage_task(r, [self, tmf_itt, task_itt](std::uint8_t status) {
                self->post(task_management_done{tmf_itt, task_itt, status});
            });
        }
    } else {
        m.answers_awaited = 1;
        task_management_request r{disk, lun, function, 0};
        services_.backend.manage_task(r, [self, tmf_itt](std::uint8_t status) {
            self->post(task_management_done{tmf_itt, std::nullopt, status});
        });
    }
}

void session::on_task_management_done(const task_management_done& done) {
    auto m = task_management_.find(done.tmf_itt);
    if (m == task_management_.end()) return;
    const bool success = (done.srb_status & srb_status_mask) == static_cast<std::uint8_t>(srb_status::success);
    if (!success && !m->second.failure) m->second.failure = done.srb_status;
    --m->second.answers_awaited;

    std::vector<std::uint32_t> mine;
    for (auto& [task_itt, t] : tasks_)
        if (t.held_by == done.tmf_itt && (!done.task_itt || *done.task_itt == task_itt)) mine.push_back(task_itt);
    for (auto task_itt : mine) {
        task& t = tasks_.at(task_itt);
        if (success) {
            t.abort_confirmed = true;
            if (t.held_answer) finish(t);  // completed meanwhile: the answer is dropped
        } else {
            // Not aborted: the command runs on and is answered as usual.
            t.held_by.reset();
            if (t.held_answer) {
                command_answer a = std::move(*t.held_answer);
                answer(t, std::move(a));
            }
        }
    }
    check_task_management(done.tmf_itt);
}

void session::check_task_management(std::uint32_t tmf_itt) {
    auto m = task_management_.find(tmf_itt);
    if (m == task_management_.end() || m->second.answers_awaited > 0) return;
    // The response follows the end of every task it covers (RFC 7143 4.2.3.4).
    for (const auto& [task_itt, t] : tasks_)
        if (t.held_by == tmf_itt) return;
    const pending_task_management done = m->second;
    task_management_.erase(m);
    send_task_response(done.itt, done.failure ? task_response_for(*done.failure) : task_response::function_complete,
                       done.counted);
}

}  // namespace ostrel::iscsi
