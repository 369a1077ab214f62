#include "server/command_line.h"

#include <charconv>

#include "server/operator_control/control_command.h"

namespace ostrel::server {
namespace {

// Storport creates one adapter per device node; a handful is plenty here.
constexpr unsigned most_adapters = 64;

// The device transport's limits: from a tenth of a second (a peer on a
// loaded machine still opens in time) to an hour; from one connection to
// more descriptors than a host is ever given.
constexpr std::chrono::milliseconds least_open_timeout{100};
constexpr std::chrono::milliseconds most_open_timeout = std::chrono::hours(1);
constexpr unsigned most_device_connections = 65536;
// A connection's requests in flight: two at least, as a kelvad keeps its
// fetch pending in the driver while it completes (with one it would wait
// for ever); the bytes from 1 MiB to 64 GiB.
constexpr unsigned least_device_requests = 2;
constexpr unsigned most_device_requests = 1u << 20;
constexpr unsigned most_device_request_mib = 65536;

constexpr std::string_view seconds_suffix = "s";
constexpr std::string_view milliseconds_suffix = "ms";

std::optional<std::uint64_t> digits_of(std::string_view text) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The column where help starts beside an option (or below it, for a long one).
constexpr std::size_t help_column = 22;
constexpr std::string_view help_option = "--help";
constexpr std::string_view version_option = "--version";
constexpr std::string_view control_word = "ctl";

std::string spelling(const option_entry& entry) {
    return entry.value_name.empty() ? entry.name : entry.name + " " + entry.value_name;
}

// The host's own options, applied to `settings`.
option_table own_options(service_settings& settings) {
    return {
        {"--adapters", "N", "adapters to start (default 1)\n",
         [&settings](std::string_view text) -> std::optional<std::string> {
             auto count = count_within(text, 1, most_adapters);
             if (!count) return "--adapters takes 1 to " + std::to_string(most_adapters);
             settings.adapters = static_cast<unsigned>(*count);
             return std::nullopt;
         }},
        {"--device-dir", "DIR",
         "the device directory (default $OSTREL_DEVICE_DIR, else /run/ostrel);\n"
         "kelvad looks in $OSTREL_DEVICE_DIR\n",
         [&settings](std::string_view text) -> std::optional<std::string> {
             if (text.empty() || text[0] != '/') return "--device-dir takes an absolute path";
             settings.device_dir = std::string(text);
             return std::nullopt;
         }},
        {"--admit-user", "NAME", "also admit this user to the devices and to ctl (root always is)\n",
         [&settings](std::string_view text) -> std::optional<std::string> {
             uid_t user;
             if (!ostrel::net::user_id_of(std::string(text), user)) return "no such user: " + std::string(text);
             settings.admission.admit_user(user);
             return std::nullopt;
         }},
        {"--admit-group", "NAME", "also admit members of this group\n",
         [&settings](std::string_view text) -> std::optional<std::string> {
             gid_t group;
             if (!ostrel::net::group_id_of(std::string(text), group)) return "no such group: " + std::string(text);
             settings.admission.admit_group(group);
             return std::nullopt;
         }},
        time_option("--device-open-timeout",
                    "a device peer that has not sent its open by then is let go\n",
                    settings.device_open_timeout, least_open_timeout, most_open_timeout),
        count_option("--max-device-connections", "N",
                     "device connections served at once, over every adapter;\n"
                     "one more is refused at once, and logged\n",
                     settings.max_device_connections, 1, most_device_connections),
        count_option("--max-device-requests", "N",
                     "requests in flight on one device connection; past it the\n"
                     "client's frames wait in its ring\n",
                     settings.max_device_requests, least_device_requests, most_device_requests),
        count_option("--max-device-request-mib", "MIB", "MiB those requests hold (input and announced output)\n",
                     settings.max_device_request_mib, 1, most_device_request_mib),
    };
}

}  // namespace

std::optional<std::uint64_t> count_within(std::string_view text, std::uint64_t least, std::uint64_t most) {
    auto value = digits_of(text);
    if (!value || *value < least || *value > most) return std::nullopt;
    return value;
}

std::optional<std::chrono::milliseconds> time_within(std::string_view text, std::chrono::milliseconds least,
                                                     std::chrono::milliseconds most) {
    std::uint64_t per_unit = 1000;
    if (text.ends_with(milliseconds_suffix)) {
        text.remove_suffix(milliseconds_suffix.size());
        per_unit = 1;
    } else if (text.ends_with(seconds_suffix)) {
        text.remove_suffix(seconds_suffix.size());
    }
    auto value = digits_of(text);
    // Beyond the most, and so refused, before it could overflow.
    if (!value || *value > static_cast<std::uint64_t>(most.count())) return std::nullopt;
    const std::chrono::milliseconds time(*value * per_unit);
    if (time < least || time > most) return std::nullopt;
    return time;
}

std::string time_text(std::chrono::milliseconds time) {
    if (time.count() % 1000 == 0) return std::to_string(time.count() / 1000) + " s";
    return std::to_string(time.count()) + " ms";
}

option_entry time_option(std::string name, std::string help, std::chrono::milliseconds& field,
                         std::chrono::milliseconds least, std::chrono::milliseconds most) {
    help += "(default " + time_text(field) + ", " + time_text(least) + " to " + time_text(most) + ")\n";
    std::string refusal = name + " takes a time from " + time_text(least) + " to " + time_text(most) +
                          ": seconds (30, 30s) or milliseconds (500ms)";
    return {std::move(name), "TIME", std::move(help),
            [&field, least, most, refusal](std::string_view text) -> std::optional<std::string> {
                auto value = time_within(text, least, most);
                if (!value) return refusal;
                field = *value;
                return std::nullopt;
            }};
}

option_taken take_option(const option_table& table, std::string_view option, std::optional<std::string_view> value) {
    option_taken outcome;
    for (const option_entry& entry : table) {
        if (entry.name != option) continue;
        const bool wants_value = !entry.value_name.empty();
        if (wants_value && !value) {
            outcome.use = option_taken::invalid;
            outcome.error = needs_a_value(option);
            return outcome;
        }
        if (auto refused = entry.apply(wants_value ? *value : std::string_view{})) {
            outcome.use = option_taken::invalid;
            outcome.error = std::move(*refused);
            return outcome;
        }
        outcome.use = option_taken::taken;
        outcome.value_used = wants_value;
        return outcome;
    }
    return outcome;
}

std::string needs_a_value(std::string_view option) {
    return std::string(option) + " needs a value";
}

std::string help_lines(const option_table& table) {
    const std::string indent(help_column, ' ');
    std::string text;
    for (const option_entry& entry : table) {
        std::string line = "  " + spelling(entry);
        // At least two spaces between the option and its help.
        if (line.size() + 2 > help_column)
            line += "\n" + indent;
        else
            line.resize(help_column, ' ');
        text += line;
        for (std::size_t at = 0; at < entry.help.size();) {
            const std::size_t end = entry.help.find('\n', at);
            if (at != 0) text += indent;
            text += entry.help.substr(at, end - at + 1);
            at = end + 1;
        }
    }
    return text;
}

std::string usage_text() {
    service_settings unused;
    std::string options;
    for (const option_entry& entry : own_options(unused)) options += "[" + spelling(entry) + "] ";
    return "usage: ostrel-host " + options +
           "...\n"
           "       ostrel-host [--device-dir DIR] ctl COMMAND ...\n"
           "       ostrel-host --help | -h | --version\n";
}

std::string help_text(const std::vector<option_table>& front_end_options) {
    service_settings unused;
    std::string text =
        "ostrel-host: the port host with the ostrel driver loaded, the Linux counterpart of the\n"
        "installed driver. It loads the driver, starts its adapters and publishes their device\n"
        "interfaces as Unix sockets in the device directory, where kelvad finds them. It serves\n"
        "until SIGINT or SIGTERM, then sends SCSI SHUTDOWN to each adapter, removes every adapter,\n"
        "unloads the driver and checks that it left nothing allocated.\n"
        "\n" +
        usage_text() + "\n" + help_lines(own_options(unused));
    for (const auto& table : front_end_options) text += help_lines(table);
    // Handled by the parser itself, before the tables; listed here for --help.
    text += help_lines({{"-v, --verbose", "", "log more (each one a level: info, then debug)\n", {}},
                        {"-q, --quiet", "", "log less (warnings and errors only, then errors only)\n", {}},
                        {"-h, " + std::string(help_option), "", "this text\n", {}},
                        {std::string(version_option), "", "the version, then exit\n", {}}});
    text +=
        "\n"
        "Operator control, while a host runs (as root or an admitted user):\n"
        "  ostrel-host ctl list                  adapters, their programs' pids, and their present disks\n"
        "                                        (size, block size, iSCSI name and sessions)\n"
        "  ostrel-host ctl stats [ADAPTER [TARGET]]\n"
        "                                        per-disk commands, bytes, errors by kind, latency percentiles\n"
        "  ostrel-host ctl scsi ADAPTER TARGET CDB-HEX [--in N] [--out-hex HEX | --in-file PATH]\n"
        "                       [--out-file PATH]\n"
        "                                        send one CDB; prints SrbStatus, ScsiStatus, sense (named),\n"
        "                                        the residual and the data (--out-file: into that file)\n"
        "  ostrel-host ctl shutdown ADAPTER      send SCSI SHUTDOWN to the adapter\n"
        "  ostrel-host ctl remove ADAPTER        remove the adapter\n"
        "  ostrel-host ctl add                   add an adapter\n"
        "  --json anywhere after ctl             the answer as one JSON object\n"
        "ctl exits 0 on success (scsi: GOOD), 1 when the command failed or no host answered,\n"
        "2 for bad arguments, and for scsi 3 on CHECK CONDITION, 4 on any other status.\n"
        "Bad arguments give a usage line on standard error and exit code 2.\n";
    return text;
}

command_line parse_command_line(const std::vector<std::string>& arguments,
                                const std::vector<option_table>& front_end_options,
                                const std::vector<option_check>& checks) {
    command_line line;
    const option_table own = own_options(line.settings);
    auto misuse = [&](std::string error) {
        line.error = std::move(error);
        return line;
    };
    for (std::size_t at = 0; at < arguments.size(); ++at) {
        const std::string& option = arguments[at];
        std::optional<std::string_view> value;
        if (at + 1 < arguments.size()) value = arguments[at + 1];

        if (option == control_word) {
            line.what = command_line::mode::control;
            line.control_arguments.assign(arguments.begin() + static_cast<std::ptrdiff_t>(at) + 1, arguments.end());
            return line;
        }
        if (option == help_option || option == "-h") {
            line.what = command_line::mode::help;
            return line;
        }
        if (option == version_option) {
            line.what = command_line::mode::version;
            return line;
        }
        if (option == "-v" || option == "--verbose" || option == "-q" || option == "--quiet") {
            line.verbosity += option == "-v" || option == "--verbose" ? 1 : -1;
            continue;
        }
        option_taken outcome = take_option(own, option, value);
        for (std::size_t table = 0; outcome.use == option_taken::not_mine && table < front_end_options.size(); ++table)
            outcome = take_option(front_end_options[table], option, value);
        if (outcome.use == option_taken::not_mine) return misuse("unknown argument " + option);
        if (outcome.use == option_taken::invalid) return misuse(outcome.error);
        if (outcome.value_used) ++at;
    }
    for (const auto& check : checks)
        if (std::string problem = check(); !problem.empty()) return misuse(problem);
    return line;
}

}  // namespace ostrel::server
