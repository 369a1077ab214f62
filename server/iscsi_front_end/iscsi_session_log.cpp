#include "server/iscsi_front_end/iscsi_session_log.h"

#include "iscsi/session_events.h"

namespace ostrel::server::iscsi_front_end {
namespace {

namespace iscsi = ostrel::iscsi;

// A login that fails in its first request may not have named either yet.
std::string who(const iscsi::session_event& event) {
    const std::string name = event.initiator_name.empty() ? "(not named yet)" : event.initiator_name;
    const std::string target = event.discovery             ? "discovery session"
                               : event.target_name.empty() ? "target (not named yet)"
                                                           : "target " + event.target_name;
    return "initiator " + name + " from " + event.initiator_address + ", " + target;
}

}  // namespace

session_log_line session_log_line_of(const iscsi::session_event& event) {
    switch (event.what) {
    case iscsi::session_event::kind::login: return {host_log::log_level::notice, "iSCSI login: " + who(event)};
    case iscsi::session_event::kind::logout: return {host_log::log_level::notice, "iSCSI logout: " + who(event)};
    case iscsi::session_event::kind::login_failed: break;
    }
    if (event.status == iscsi::login_status::authentication_failure) {
        std::string text = "iSCSI CHAP authentication failed: " + who(event);
        text += event.chap_name.empty() ? " (no CHAP name offered)" : " (CHAP name \"" + event.chap_name + "\")";
        return {host_log::log_level::warning, text};
    }
    return {host_log::log_level::warning, "iSCSI login failed: " + who(event) + ": " + iscsi::login_status_text(event.status)};
}

void log_session_event(const iscsi::session_event& event) {
    session_log_line line = session_log_line_of(event);
    host_log::log_line(line.level, line.text);
}

}  // namespace ostrel::server::iscsi_front_end
