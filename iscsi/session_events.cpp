#include "iscsi/session_events.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace ostrel::iscsi {

std::string peer_address_of(int fd) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return "unknown";
    char text[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(&peer);
        ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
    }
    if (peer.ss_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(&peer);
        ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        return "[" + std::string(text) + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    return "unknown";
}

session_event login_event(const login_report& report, const std::string& address) {
    session_event event;
    event.what = report.succeeded ? session_event::kind::login : session_event::kind::login_failed;
    event.initiator_name = report.initiator_name;
    event.initiator_address = address;
    event.discovery = report.type == session_type::discovery;
    if (!event.discovery) event.target_name = report.target_name;
    event.status = report.status;
    event.chap_name = report.chap_name;
    return event;
}

std::function<void(const login_report&)> login_reporter(const target_options& options, int fd) {
    if (!options.on_session_event) return {};
    return [&options, address = peer_address_of(fd)](const login_report& report) {
        options.on_session_event(login_event(report, address));
    };
}

void report_logout(const target_options& options, const login_outcome& outcome, int fd) {
    if (!options.on_session_event) return;
    session_event event;
    event.what = session_event::kind::logout;
    event.initiator_name = outcome.initiator_name;
    event.initiator_address = peer_address_of(fd);
    event.discovery = outcome.type == session_type::discovery;
    if (!event.discovery) event.target_name = outcome.target_name;
    options.on_session_event(event);
}

const char* login_status_text(login_status status) {
    switch (status) {
    case login_status::success: return "success";
    case login_status::initiator_error: return "initiator error";
    case login_status::authentication_failure: return "authentication failure";
    case login_status::authorization_failure: return "authorization failure";
    case login_status::not_found: return "target not found";
    case login_status::target_removed: return "target removed";
    case login_status::unsupported_version: return "unsupported version";
    case login_status::too_many_connections: return "too many connections";
    case login_status::missing_parameter: return "missing parameter";
    case login_status::cannot_include_in_session: return "cannot include in session";
    case login_status::session_type_not_supported: return "session type not supported";
    case login_status::session_does_not_exist: return "session does not exist";
    case login_status::invalid_during_login: return "invalid during login";
    case login_status::target_error: return "target error";
    case login_status::service_unavailable: return "service unavailable";
    case login_status::out_of_resources: return "out of resources";
    }
    return "unknown status";
}

}  // namespace ostrel::iscsi
