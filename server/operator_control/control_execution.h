// One ctl command, as the host carries it out: parsed again (the host
// trusts no client), run against the host, answered with the exit code and
// the text for the operator.
#pragma once

#include <string>
#include <vector>

#include "server/operator_control/control_command.h"
#include "server/operator_control/operated_host.h"

namespace ostrel::server::operator_control {

struct control_outcome {
    int code;
    std::string text;
};

control_outcome execute_control(operated_host& host, const std::vector<std::string>& arguments);
control_outcome execute_control(operated_host& host, const control::request& parsed);

// True for the commands that only look (list, stats, and a misused one):
// they may run beside any other, even one that waits for a disk that does
// not answer. The others change the host, or wait for a disk on the
// operator's behalf, and run one at a time.
bool only_looks(const control::request& parsed);

}  // namespace ostrel::server::operator_control
