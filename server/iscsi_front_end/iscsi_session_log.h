// The log lines of the iSCSI front end's sessions: who logged in, from
// where, to which target; who failed and why (CHAP said apart); who logged
// out. The initiator's name and address always, a secret never.
#pragma once

#include <string>

#include "iscsi/target_options.h"
#include "server/host_log/host_log.h"

namespace ostrel::server::iscsi_front_end {

struct session_log_line {
    host_log::log_level level;
    std::string text;
};

session_log_line session_log_line_of(const ostrel::iscsi::session_event& event);

// Logs it (for target_options::on_session_event).
void log_session_event(const ostrel::iscsi::session_event& event);

}  // namespace ostrel::server::iscsi_front_end
