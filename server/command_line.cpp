#include "server/command_line.h"

#include <charconv>

#include "server/operator_control/control_command.h"

namespace ostrel_host {
namespace {

// Storport creates one adapter per device node; a handful is plenty here.
constexpr unsigned most_adapters = 64;

std::optional<unsigned> count_of(std::string_view text) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string usage_text() {
    return "usage: ostrel-host [--adapters N] [--device-dir DIR] [--admit-user NAME] [--admit-group NAME] ...\n"
           "       ostrel-host [--device-dir DIR] ctl COMMAND ...\n"
           "       ostrel-host --help | --version\n";
}

std::string help_text(const std::vector<option_taker>& front_end_options) {
    std::string text =
        "ostrel-host: the port host with the ostrel driver loaded, the Linux counterpart of the\n"
        "installed driver. It loads the driver, starts its adapters and publishes their device\n"
        "interfaces as Unix sockets in the device directory, where kelvad finds them. It serves\n"
        "until SIGINT or SIGTERM, then sends SCSI SHUTDOWN to each adapter, removes every adapter,\n"
        "unloads the driver and checks that it left nothing allocated.\n"
        "\n" +
        usage_text() +
        "\n"
        "  --adapters N        adapters to start (default 1)\n"
        "  --device-dir DIR    the device directory (default $OSTREL_DEVICE_DIR, else /run/ostrel);\n"
        "                      kelvad looks in $OSTREL_DEVICE_DIR\n"
        "  --admit-user NAME   also admit this user to the devices and to ctl (root always is)\n"
        "  --admit-group NAME  also admit members of this group\n";
    for (const auto& taker : front_end_options) text += taker.help;
    text +=
        "  -v, --verbose       log more (each one a level: info, then debug)\n"
        "  -q, --quiet         log less (warnings and errors only, then errors only)\n"
        "  -h, --help          this text\n"
        "  --version           the version, then exit\n"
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
                                const std::vector<option_taker>& front_end_options) {
    command_line line;
    auto misuse = [&](std::string error) {
        line.error = std::move(error);
        return line;
    };
    for (std::size_t at = 0; at < arguments.size(); ++at) {
        const std::string& option = arguments[at];
        std::optional<std::string_view> value;
        if (at + 1 < arguments.size()) value = arguments[at + 1];

        if (option == "ctl") {
            line.what = command_line::mode::control;
            line.control_arguments.assign(arguments.begin() + static_cast<std::ptrdiff_t>(at) + 1, arguments.end());
            return line;
        }
        if (option == "--help" || option == "-h") {
            line.what = command_line::mode::help;
            return line;
        }
        if (option == "--version") {
            line.what = command_line::mode::version;
            return line;
        }
        if (option == "-v" || option == "--verbose" || option == "-q" || option == "--quiet") {
            line.verbosity += option == "-v" || option == "--verbose" ? 1 : -1;
            continue;
        }
        if (option == "--adapters" || option == "--device-dir" || option == "--admit-user" ||
            option == "--admit-group") {
            if (!value) return misuse(option + " needs a value");
            const std::string text(*value);
            ++at;
            if (option == "--adapters") {
                auto count = count_of(text);
                if (!count || *count == 0 || *count > most_adapters)
                    return misuse("--adapters takes 1 to " + std::to_string(most_adapters));
                line.settings.adapters = *count;
            } else if (option == "--device-dir") {
                if (text.empty() || text[0] != '/') return misuse("--device-dir takes an absolute path");
                line.settings.device_dir = text;
            } else if (option == "--admit-user") {
                uid_t user;
                if (!user_id_of(text, user)) return misuse("no such user: " + text);
                line.settings.admission.admit_user(user);
            } else {
                gid_t group;
                if (!group_id_of(text, group)) return misuse("no such group: " + text);
                line.settings.admission.admit_group(group);
            }
            continue;
        }
        bool taken = false;
        for (const auto& taker : front_end_options) {
            option_taken outcome = taker.take(option, value);
            if (outcome.use == option_taken::not_mine) continue;
            if (outcome.use == option_taken::invalid) return misuse(outcome.error);
            if (outcome.value_used) ++at;
            taken = true;
            break;
        }
        if (!taken) return misuse("unknown argument " + option);
    }
    for (const auto& taker : front_end_options)
        if (std::string problem = taker.check(); !problem.empty()) return misuse(problem);
    return line;
}

}  // namespace ostrel_host
