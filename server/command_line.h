// ostrel-host's command line, parsed in one place.
//
//   ostrel-host [--adapters N] [--device-dir DIR] [--admit-user NAME]...
//               [--admit-group NAME]... [front-end options]
//   ostrel-host [--device-dir DIR] ctl COMMAND...
//   ostrel-host --help | -h | --version
//
// The options of the front ends (the iSCSI target's --iscsi ADDR:PORT,
// --no-iscsi, ...) are not known here: each front end brings an
// option_taker, which is asked about every option the host itself does not
// know, in order.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/host_service.h"

namespace ostrel_host {

struct option_taken {
    enum { not_mine, taken, invalid } use = not_mine;
    bool value_used = false;  // the argument after the option was its value
    std::string error;        // for invalid
};

struct option_taker {
    // `value` is the argument after the option, if there is one.
    std::function<option_taken(std::string_view option, std::optional<std::string_view> value)> take;
    std::string help;  // lines for --help, each ending in a line feed
    // Once every option is read: a misuse no single option shows (one option
    // that needs another), or empty.
    std::function<std::string()> check = [] { return std::string(); };
};

struct command_line {
    enum class mode { serve, control, help, version } what = mode::serve;
    service_settings settings;
    int verbosity = 0;  // each -v one more, each -q one less
    std::vector<std::string> control_arguments;  // after "ctl"
    std::string error;                           // not empty: misused, exit 2
};

command_line parse_command_line(const std::vector<std::string>& arguments,
                                const std::vector<option_taker>& front_end_options);

std::string usage_text();
std::string help_text(const std::vector<option_taker>& front_end_options);

}  // namespace ostrel_host
