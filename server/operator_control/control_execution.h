// One ctl command, as the host carries it out: parsed again (the host
// trusts no client), run against the host, answered with the exit code and
// the text for the operator.
#pragma once

#include <string>
#include <vector>

#include "server/operator_control/operated_host.h"

namespace ostrel_host {

struct control_outcome {
    int code;
    std::string text;
};

control_outcome execute_control(operated_host& host, const std::vector<std::string>& arguments);

}  // namespace ostrel_host
