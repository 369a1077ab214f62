// The front ends ostrel-host can run, each with its options: the table of
// their kinds, in front_ends.cpp. Operator control is always on and takes no
// options; the iSCSI target is on unless --no-iscsi says otherwise.
#pragma once

#include <vector>

#include "server/command_line.h"
#include "server/front_end_kind.h"

namespace ostrel::server {

// In the order in which they start (and the reverse in which they stop).
std::vector<front_end_kind> front_end_kinds();

std::vector<option_table> options_of(const std::vector<front_end_kind>& kinds);
std::vector<option_check> checks_of(const std::vector<front_end_kind>& kinds);

}  // namespace ostrel::server
