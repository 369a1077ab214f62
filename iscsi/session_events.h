// What a session tells the target's owner (target_options::on_session_event)
// of its login and its logout. The session makes two calls:
//   in its login phase:  env.report = login_reporter(options, fd);
//   on a Logout Request: report_logout(options, outcome, fd);
#pragma once

#include <functional>
#include <string>

#include "iscsi/login.h"
#include "iscsi/target_options.h"

namespace ostrel::iscsi {

// "127.0.0.1:51234", "[::1]:51234", or "unknown" when the socket has no peer.
std::string peer_address_of(int fd);

// The event of one login's report, from the peer at `address`.
session_event login_event(const login_report& report, const std::string& address);

// For login_environment::report: tells options.on_session_event, if set.
std::function<void(const login_report&)> login_reporter(const target_options& options, int fd);

void report_logout(const target_options& options, const login_outcome& outcome, int fd);

// "authentication failure", "not found", ... for a log line.
const char* login_status_text(login_status status);

}  // namespace ostrel::iscsi
