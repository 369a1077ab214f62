// Logout Request: closing the only connection closes the session, once the
// commands at the port have been answered or the wait has run out.
#include "iscsi/session.h"
#include "iscsi/session_events.h"

namespace ostrel::iscsi {

void session::on_logout(const received_pdu& pdu) {
    const pdu_header& h = pdu.header;
    const std::uint32_t itt = h.get(common_fields::initiator_task_tag);
    auto place = take_cmd_sn(h);
    if (!place) return;
    const auto reason = static_cast<logout_reason>(h.get(logout_request_fields::reason));
    auto respond_now = [&](logout_response response) {
        place->give_back();
        pdu_header r(opcode::logout_response);
        r.set(common_fields::final, true);
        r.set(common_fields::initiator_task_tag, itt);
        r.set(logout_response_fields::response, static_cast<std::uint8_t>(response));
        fill_sequence_numbers(r, true);
        send(r);
    };
    if (reason == logout_reason::remove_connection_for_recovery)
        return respond_now(logout_response::recovery_not_supported);
    if (reason == logout_reason::close_connection && h.get(logout_request_fields::cid) != login_.cid)
        return respond_now(logout_response::cid_not_found);

    // Closing the only connection closes the session. Commands still
    // gathering data will get none; those at the port are answered first.
    report_logout(services_.options, login_, fd_.get());
    logout_itt_ = itt;
    logout_counted_ = place->keep();
    logout_deadline_ = std::chrono::steady_clock::now() + services_.options.drain_timeout;
    std::vector<std::uint32_t> gathering;
    for (auto& [task_itt, t] : tasks_)
        if (!t.submitted) gathering.push_back(task_itt);
    for (auto task_itt : gathering) finish(tasks_.at(task_itt));
    maybe_finish_logout();
}

void session::maybe_finish_logout(bool waited_enough) {
    // Commands the port has not finished by the deadline are left to it.
    if (!logout_itt_ || (!tasks_.empty() && !waited_enough)) return;
    release_cmd_sn(logout_counted_);
    pdu_header r(opcode::logout_response);
    r.set(common_fields::final, true);
    r.set(common_fields::initiator_task_tag, *logout_itt_);
    r.set(logout_response_fields::response, static_cast<std::uint8_t>(logout_response::closed));
    r.set(logout_response_fields::time2wait, static_cast<std::uint16_t>(login_.parameters.default_time2wait));
    r.set(logout_response_fields::time2retain, 0);
    fill_sequence_numbers(r, true);
    logout_itt_.reset();
    send(r);
    close_connection();
}

}  // namespace ostrel::iscsi
