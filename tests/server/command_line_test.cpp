// ostrel-host's limits as the command line sets them: the device
// transport's and the iSCSI target's, each read into the setting it names,
// refused outside its bounds, and at the defaults when not given; and the
// whole command line, each argument to the table that knows it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "server/command_line.h"
#include "server/front_ends.h"
#include "server/iscsi_front_end/iscsi_options.h"

namespace ostrel::server::testing {
namespace {

using namespace std::chrono_literals;
using ostrel::server::device_transport::default_max_device_connections;
using ostrel::server::device_transport::default_max_device_request_mib;
using ostrel::server::device_transport::default_max_device_requests;
using ostrel::server::device_transport::default_open_timeout;

constexpr std::uint64_t mib = 1024 * 1024;

// The host's table and the iSCSI front end's, over settings the test keeps.
struct parsed_line {
    ostrel::server::iscsi_front_end::iscsi_settings iscsi;
    command_line line;

    explicit parsed_line(const std::vector<std::string>& arguments) {
        line = parse_command_line(arguments, {ostrel::server::iscsi_front_end::iscsi_option_table(iscsi)},
                                  {[this] { return ostrel::server::iscsi_front_end::iscsi_settings_problem(iscsi); }});
    }
    ostrel::iscsi::target_options target() const { return ostrel::server::iscsi_front_end::to_target_options(iscsi); }
};

TEST(HostLimits, EachOptionSetsTheLimitItNamesAndNoOther) {
    struct row {
        std::vector<std::string> arguments;
        std::function<bool(const parsed_line&)> holds;
    } rows[] = {
        {{"--device-open-timeout", "2"}, [](auto& p) { return p.line.settings.device_open_timeout == 2s; }},
        {{"--device-open-timeout", "2s"}, [](auto& p) { return p.line.settings.device_open_timeout == 2s; }},
        {{"--device-open-timeout", "250ms"}, [](auto& p) { return p.line.settings.device_open_timeout == 250ms; }},
        {{"--max-device-connections", "3"}, [](auto& p) { return p.line.settings.max_device_connections == 3u; }},
        {{"--max-device-requests", "32"}, [](auto& p) { return p.line.settings.max_device_requests == 32u; }},
        {{"--max-device-request-mib", "64"}, [](auto& p) { return p.line.settings.max_device_request_mib == 64u; }},
        {{"--iscsi-max-sessions", "5"}, [](auto& p) { return p.target().max_sessions == 5u; }},
        {{"--iscsi-max-logins", "6"}, [](auto& p) { return p.target().max_logins == 6u; }},
        {{"--iscsi-max-logins-per-address", "2"}, [](auto& p) { return p.target().max_logins_per_address == 2u; }},
        {{"--iscsi-login-timeout", "1500ms"}, [](auto& p) { return p.target().login_timeout == 1500ms; }},
        {{"--iscsi-idle-timeout", "0"}, [](auto& p) { return p.target().idle_timeout == 0ms; }},
        {{"--iscsi-nop-timeout", "7s"}, [](auto& p) { return p.target().nop_response_timeout == 7s; }},
        {{"--iscsi-send-timeout", "8"}, [](auto& p) { return p.target().send_timeout == 8s; }},
        {{"--iscsi-write-data-timeout", "9"}, [](auto& p) { return p.target().write_data_timeout == 9s; }},
        {{"--iscsi-session-write-budget", "32"},
         [](auto& p) { return p.target().session_write_budget == 32 * mib; }},
        {{"--iscsi-write-budget", "2048"}, [](auto& p) { return p.target().total_write_budget == 2048 * mib; }},
        {{"--iscsi-session-read-budget", "64"}, [](auto& p) { return p.target().session_read_budget == 64 * mib; }},
        {{"--iscsi-read-budget", "1024"}, [](auto& p) { return p.target().total_read_budget == 1024 * mib; }},
        {{"--iscsi-write-timeout", "90"}, [](auto& p) { return p.target().write_timeout == 90s; }},
    };
    const parsed_line defaults({});
    ASSERT_EQ(defaults.line.error, "");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.arguments[0] + " " + r.arguments[1]);
        const parsed_line parsed(r.arguments);
        ASSERT_EQ(parsed.line.error, "");
        EXPECT_TRUE(r.holds(parsed));
        EXPECT_FALSE(r.holds(defaults)) << "the row's value must differ from the default to show anything";
    }
}

TEST(HostLimits, ValuesOutsideTheirBoundsOrMalformedAreMisuses) {
    struct row {
        std::vector<std::string> arguments;
        const char* error;
    } rows[] = {
        {{"--device-open-timeout", "50ms"}, "--device-open-timeout takes a time from 100 ms"},
        {{"--device-open-timeout", "2h"}, "--device-open-timeout takes a time"},
        {{"--device-open-timeout", "-1"}, "--device-open-timeout takes a time"},
        {{"--device-open-timeout", "99999999999999999999"}, "--device-open-timeout takes a time"},
        {{"--device-open-timeout", "18446744073709551"}, "--device-open-timeout takes a time"},
        {{"--device-open-timeout"}, "--device-open-timeout needs a value"},
        {{"--max-device-connections", "0"}, "--max-device-connections takes 1 to"},
        {{"--max-device-connections", "4294967297"}, "--max-device-connections takes 1 to"},
        {{"--max-device-connections", "12x"}, "--max-device-connections takes 1 to"},
        {{"--max-device-requests", "1"}, "--max-device-requests takes 2 to"},
        {{"--max-device-requests", "1048577"}, "--max-device-requests takes 2 to"},
        {{"--max-device-request-mib", "0"}, "--max-device-request-mib takes 1 to"},
        {{"--max-device-request-mib", "65537"}, "--max-device-request-mib takes 1 to"},
        {{"--iscsi-max-sessions", "0"}, "--iscsi-max-sessions takes 1 to"},
        {{"--iscsi-login-timeout", "0"}, "--iscsi-login-timeout takes a time from 100 ms"},
        {{"--iscsi-idle-timeout", "1.5"}, "--iscsi-idle-timeout takes a time"},
        {{"--iscsi-session-write-budget", "8"}, "--iscsi-session-write-budget takes 16 to"},
        {{"--iscsi-write-budget", "0"}, "--iscsi-write-budget takes 16 to"},
        {{"--iscsi-session-write-budget", "1024", "--iscsi-write-budget", "512"},
         "--iscsi-session-write-budget exceeds --iscsi-write-budget"},
        {{"--iscsi-read-budget", "8"}, "--iscsi-read-budget takes 16 to"},
        {{"--iscsi-session-read-budget", "1024", "--iscsi-read-budget", "512"},
         "--iscsi-session-read-budget exceeds --iscsi-read-budget"},
        {{"--iscsi-write-timeout", "0"}, "--iscsi-write-timeout takes a time from 100 ms"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.arguments[0] + (r.arguments.size() > 1 ? " " + r.arguments[1] : ""));
        const parsed_line parsed(r.arguments);
        EXPECT_NE(parsed.line.error.find(r.error), std::string::npos) << parsed.line.error;
    }
}

// The options change nothing unless given: the limits stay those the
// transport and the target were built with.
TEST(HostLimits, WithoutOptionsEveryLimitKeepsItsDefault) {
    const parsed_line parsed({});
    ASSERT_EQ(parsed.line.error, "");
    EXPECT_EQ(parsed.line.settings.device_open_timeout, default_open_timeout);
    EXPECT_EQ(parsed.line.settings.max_device_connections, default_max_device_connections);
    EXPECT_EQ(parsed.line.settings.max_device_requests, default_max_device_requests);
    EXPECT_EQ(parsed.line.settings.max_device_request_mib, default_max_device_request_mib);
    const ostrel::iscsi::target_options built, read = parsed.target();
    EXPECT_EQ(read.max_sessions, built.max_sessions);
    EXPECT_EQ(read.max_logins, built.max_logins);
    EXPECT_EQ(read.max_logins_per_address, built.max_logins_per_address);
    EXPECT_EQ(read.login_timeout, built.login_timeout);
    EXPECT_EQ(read.idle_timeout, built.idle_timeout);
    EXPECT_EQ(read.nop_response_timeout, built.nop_response_timeout);
    EXPECT_EQ(read.send_timeout, built.send_timeout);
    EXPECT_EQ(read.write_data_timeout, built.write_data_timeout);
    EXPECT_EQ(read.session_write_budget, built.session_write_budget);
    EXPECT_EQ(read.total_write_budget, built.total_write_budget);
    EXPECT_EQ(read.max_command_bytes, built.max_command_bytes);
    EXPECT_EQ(read.queue_depth, built.queue_depth);
}

// The whole command line: the host's table, then each front end's, in order.
TEST(HostCommandLine, ArgumentsGoToTheTableThatKnowsThem) {
    struct row {
        std::vector<std::string> arguments;
        std::string error;  // empty: accepted
        command_line::mode what = command_line::mode::serve;
        unsigned adapters = 1;
        bool iscsi = true;
    } rows[] = {
        {{"--adapters", "3", "--no-iscsi"}, "", command_line::mode::serve, 3, false},
        // An option without a value leaves the next argument alone.
        {{"--no-iscsi", "--adapters", "2"}, "", command_line::mode::serve, 2, false},
        {{"--iscsi", "127.0.0.1:0", "--adapters", "2"}, "", command_line::mode::serve, 2, true},
        {{"--adapters"}, "--adapters needs a value"},
        {{"--adapters", "65"}, "--adapters takes 1 to 64"},
        {{"--device-dir", "relative"}, "--device-dir takes an absolute path"},
        {{"--iscsi", "any:3260"}, "--iscsi wants ADDR:PORT with a numeric address, not any:3260"},
        {{"--adapters", "2", "--bogus"}, "unknown argument --bogus"},
        // --help and ctl end the options; whatever follows is theirs.
        {{"--help", "--bogus"}, "", command_line::mode::help},
        {{"--adapters", "2", "ctl", "--adapters"}, "", command_line::mode::control, 2},
    };
    for (const auto& r : rows) {
        auto kinds = front_end_kinds();
        command_line line = parse_command_line(r.arguments, options_of(kinds));
        const std::string shown = ::testing::PrintToString(r.arguments);
        EXPECT_EQ(line.error, r.error) << shown;
        if (!r.error.empty()) continue;
        EXPECT_EQ(line.what, r.what) << shown;
        EXPECT_EQ(line.settings.adapters, r.adapters) << shown;
        // The iSCSI front end is made only when its options left it on.
        ostrel::server::host_service unused_service(line.settings);
        EXPECT_EQ(kinds.back().make(unused_service) != nullptr, r.iscsi) << shown;
    }
    command_line control = parse_command_line({"ctl", "scsi", "0"}, {});
    EXPECT_EQ(control.control_arguments, (std::vector<std::string>{"scsi", "0"}));
}

}  // namespace
}  // namespace ostrel::server::testing
