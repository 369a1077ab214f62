#include "server/operator_control/control_command.h"

#include <charconv>
#include <optional>

namespace ostrel::server::operator_control::control {
namespace {

// Target ids on path 0 (SCSI_MAXIMUM_TARGETS_PER_BUS).
constexpr unsigned most_targets = 128;
// The longest CDB a request block carries (a variable-length CDB).
constexpr std::size_t longest_cdb = 260;

std::optional<unsigned long> number(const std::string& text) {
    unsigned long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> bytes_of(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    for (std::size_t at = 0; at < text.size(); at += 2) {
        unsigned value = 0;
        auto [end, error] = std::from_chars(text.data() + at, text.data() + at + 2, value, 16);
        if (error != std::errc{} || end != text.data() + at + 2) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(value));
    }
    return bytes;
}

namespace {

command parse_scsi(const std::vector<std::string>& arguments) {
    if (arguments.size() < 4) return misuse{"scsi needs ADAPTER, TARGET and CDB-HEX"};
    scsi command;
    auto adapter = number(arguments[1]);
    auto target = number(arguments[2]);
    auto cdb = bytes_of(arguments[3]);
    if (!adapter || *adapter > 0xFFFFu) return misuse{"bad ADAPTER: " + arguments[1]};
    if (!target || *target >= most_targets) return misuse{"bad TARGET: " + arguments[2]};
    if (!cdb || cdb->empty() || cdb->size() > longest_cdb) return misuse{"bad CDB-HEX: " + arguments[3]};
    command.adapter = static_cast<unsigned>(*adapter);
    command.target = static_cast<std::uint8_t>(*target);
    command.cdb = std::move(*cdb);
    for (std::size_t at = 4; at < arguments.size(); at += 2) {
        const std::string& option = arguments[at];
        if (option == "--data-apart") {
            command.data_apart = true;
            --at;
            continue;
        }
        if (at + 1 >= arguments.size()) return misuse{option + " needs a value"};
        const std::string& value = arguments[at + 1];
        if (option == "--in") {
            auto length = number(value);
            if (!length || *length > most_data_in) return misuse{"bad --in: " + value};
            command.data_in_length = static_cast<std::uint32_t>(*length);
        } else if (option == "--out-hex") {
            auto data = bytes_of(value);
            if (!data) return misuse{"bad --out-hex: " + value};
            command.data_out = std::move(*data);
        } else if (option == "--in-file" || option == "--out-file") {
            if (value.empty()) return misuse{option + " needs a path"};
            (option == "--in-file" ? command.in_file : command.out_file) = value;
        } else {
            return misuse{"unknown option " + option};
        }
    }
    if (command.in_file && !command.data_out.empty()) return misuse{"--in-file and --out-hex both give the data-out"};
    if (command.out_file && command.data_in_length == 0) return misuse{"--out-file needs --in N, the length to read"};
    return command;
}

std::optional<unsigned> adapter_argument(const std::vector<std::string>& arguments) {
    if (arguments.size() != 2) return std::nullopt;
    auto adapter = number(arguments[1]);
    if (!adapter || *adapter > 0xFFFFu) return std::nullopt;
    return static_cast<unsigned>(*adapter);
}

command parse_stats(const std::vector<std::string>& arguments) {
    if (arguments.size() > 3) return misuse{"stats takes at most ADAPTER and TARGET"};
    stats command;
    if (arguments.size() >= 2) {
        auto adapter = number(arguments[1]);
        if (!adapter || *adapter > 0xFFFFu) return misuse{"bad ADAPTER: " + arguments[1]};
        command.adapter = static_cast<unsigned>(*adapter);
    }
    if (arguments.size() == 3) {
        auto target = number(arguments[2]);
        if (!target || *target >= most_targets) return misuse{"bad TARGET: " + arguments[2]};
        command.target = static_cast<unsigned>(*target);
    }
    return command;
}

command parse_command(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return misuse{"no command"};
    const std::string& name = arguments[0];
    if (name == "list" || name == "add") {
        if (arguments.size() != 1) return misuse{name + " takes no arguments"};
        if (name == "list") return list{};
        return add{};
    }
    if (name == "scsi") return parse_scsi(arguments);
    if (name == "stats") return parse_stats(arguments);
    if (name == "shutdown" || name == "remove") {
        auto adapter = adapter_argument(arguments);
        if (!adapter) return misuse{name + " needs one ADAPTER"};
        if (name == "shutdown") return shutdown{*adapter};
        return remove{*adapter};
    }
    return misuse{"unknown command " + name};
}

}  // namespace

request parse(const std::vector<std::string>& arguments) {
    request parsed;
    std::vector<std::string> rest;
    for (const std::string& argument : arguments) {
        if (argument == "--json")
            parsed.json = true;
        else
            rest.push_back(argument);
    }
    parsed.what = parse_command(rest);
    return parsed;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

}  // namespace ostrel::server::operator_control::control
