// The front ends ostrel-host can run, each with its options: the seam where
// a front end plugs into the program. Operator control is always on and
// takes no options; the iSCSI target is on unless --no-iscsi says otherwise.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "server/command_line.h"
#include "server/host_service.h"

namespace ostrel_host {

struct front_end_kind {
    option_table options;  // its options, read into its own settings
    option_check check;    // what is wrong with them together; may be empty
    // The front end for this host, as its options configured it; null when
    // they turned it off. Called once the command line is parsed.
    std::function<std::unique_ptr<front_end>(host_service& service)> make;
};

// In the order in which they start (and the reverse in which they stop).
std::vector<front_end_kind> front_end_kinds();

std::vector<option_table> options_of(const std::vector<front_end_kind>& kinds);
std::vector<option_check> checks_of(const std::vector<front_end_kind>& kinds);

}  // namespace ostrel_host
