// ostrel-host's command line, parsed in one place.
//
//   ostrel-host [--adapters N] [--device-dir DIR] [--admit-user NAME]...
//               [--admit-group NAME]... [--device-open-timeout TIME]
//               [--max-device-connections N] [--max-device-requests N]
//               [--max-device-request-mib MIB] [front-end options]
//   ostrel-host [--device-dir DIR] ctl COMMAND...
//   ostrel-host --help | -h | --version
//
// Each option is written once, in a table (option_table): its spelling, its
// value, its help and what it does. The host has its own table; each front
// end brings one for its options (the iSCSI target's --iscsi ADDR:PORT,
// --no-iscsi, ...), and the tables are asked in order about each argument.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/host_service.h"

namespace ostrel::server {

struct option_entry {
    std::string name;        // "--iscsi"
    std::string value_name;  // "ADDR:PORT"; empty when the option takes no value
    std::string help;        // its lines in --help, each ending in a line feed
    // Applies the option to the settings it was made for (`value` is empty
    // for an option without one); returns why the value is refused, if it is.
    std::function<std::optional<std::string>(std::string_view value)> apply;
};
using option_table = std::vector<option_entry>;

struct option_taken {
    enum use_kind { not_mine, taken, invalid } use = not_mine;
    bool value_used = false;  // the argument after the option was its value
    std::string error;        // for invalid
};

// One argument against one table; `value` is the argument after it, if any.
option_taken take_option(const option_table& table, std::string_view option, std::optional<std::string_view> value);

// "--x needs a value": for a value that is missing, or empty where that makes no sense.
std::string needs_a_value(std::string_view option);

// Option values. A count: decimal digits, from `least` to `most`. A time:
// whole seconds ("30", "30s") or milliseconds ("500ms"), from `least` to
// `most`.
std::optional<std::uint64_t> count_within(std::string_view text, std::uint64_t least, std::uint64_t most);
std::optional<std::chrono::milliseconds> time_within(std::string_view text, std::chrono::milliseconds least,
                                                     std::chrono::milliseconds most);
// "30 s", "500 ms": a time as help text shows it.
std::string time_text(std::chrono::milliseconds time);

// An option that sets a count or a time within bounds; the help gets the
// default (the field's value when the table is made) and the bounds appended.
template <class Count>
option_entry count_option(std::string name, std::string value_name, std::string help, Count& field,
                          std::uint64_t least, std::uint64_t most) {
    help += "(default " + std::to_string(field) + ", " + std::to_string(least) + " to " + std::to_string(most) + ")\n";
    std::string refusal = name + " takes " + std::to_string(least) + " to " + std::to_string(most);
    return {std::move(name), std::move(value_name), std::move(help),
            [&field, least, most, refusal](std::string_view text) -> std::optional<std::string> {
                auto value = count_within(text, least, most);
                if (!value) return refusal;
                field = static_cast<Count>(*value);
                return std::nullopt;
            }};
}
option_entry time_option(std::string name, std::string help, std::chrono::milliseconds& field,
                         std::chrono::milliseconds least, std::chrono::milliseconds most);

// The table's lines for --help: the option and its value, its help beside
// them (or below, when they are long).
std::string help_lines(const option_table& table);

struct command_line {
    enum class mode { serve, control, help, version } what = mode::serve;
    service_settings settings;
    int verbosity = 0;                           // each -v one more, each -q one less
    std::vector<std::string> control_arguments;  // after "ctl"
    std::string error;                           // not empty: misused, exit 2
};

// Once every argument is read: a misuse no single option shows (one option
// that needs another), or empty.
using option_check = std::function<std::string()>;

command_line parse_command_line(const std::vector<std::string>& arguments,
                                const std::vector<option_table>& front_end_options,
                                const std::vector<option_check>& checks = {});

std::string usage_text();
std::string help_text(const std::vector<option_table>& front_end_options);

}  // namespace ostrel::server
