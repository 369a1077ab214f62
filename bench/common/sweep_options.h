// The options of a bench's several-disk run: which disk counts to sweep
// (--disks 1,2,4), how many times each configuration runs (--repeat R) and
// where its figures go (--csv FILE). Taken out of the command line before
// the benchmark library reads the rest.
#pragma once

#include <charconv>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::bench {

inline constexpr unsigned most_disks = 16;  // targets of one adapter
inline constexpr unsigned default_repeats = 3;

struct sweep_options {
    std::vector<unsigned> disks;  // empty: no several-disk run asked for
    unsigned repeat = default_repeats;
    std::string csv;    // empty: no CSV (and so no picture)
    std::string error;  // set when an option was malformed
};

// A comma-separated list of disk counts, each 1..most_disks, in the order
// given; false with `error` set otherwise.
inline bool parse_disk_list(std::string_view text, std::vector<unsigned>& disks, std::string& error) {
    disks.clear();
    if (text.empty()) {
        error = "--disks wants a list such as 1,2,4";
        return false;
    }
    for (;;) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        unsigned value = 0;
        const auto [end, status] = std::from_chars(item.data(), item.data() + item.size(), value);
        if (item.empty() || status != std::errc{} || end != item.data() + item.size() || value < 1 ||
            value > most_disks) {
            error = "--disks: \"" + std::string(item) + "\" is not a disk count from 1 to " +
                    std::to_string(most_disks);
            return false;
        }
        disks.push_back(value);
        if (comma == std::string_view::npos) return true;
        text.remove_prefix(comma + 1);
    }
}

inline bool parse_repeat(std::string_view text, unsigned& repeat, std::string& error) {
    unsigned value = 0;
    const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || status != std::errc{} || end != text.data() + text.size() || value < 1) {
        error = "--repeat: \"" + std::string(text) + "\" is not a count of at least 1";
        return false;
    }
    repeat = value;
    return true;
}

// Removes --disks, --repeat and --csv (as "--name value" or "--name=value")
// from argv, leaving the other arguments in their order.
inline sweep_options take_sweep_options(int& argc, char** argv) {
    sweep_options options;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        std::string_view name = argument, value;
        bool has_value = false;
        if (const std::size_t equals = argument.find('='); equals != std::string_view::npos) {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
            has_value = true;
        }
        if (name != "--disks" && name != "--repeat" && name != "--csv") {
            argv[kept++] = argv[i];
            continue;
        }
        if (!has_value) {
            if (i + 1 >= argc) {
                if (options.error.empty()) options.error = std::string(name) + " wants a value";
                continue;
            }
            value = argv[++i];
        }
        std::string error;
        bool ok = true;
        if (name == "--disks")
            ok = parse_disk_list(value, options.disks, error);
        else if (name == "--repeat")
            ok = parse_repeat(value, options.repeat, error);
        else
            options.csv = std::string(value);
        if (!ok && options.error.empty()) options.error = error;
    }
    argc = kept;
    argv[argc] = nullptr;
    return options;
}

}  // namespace ostrel::bench
