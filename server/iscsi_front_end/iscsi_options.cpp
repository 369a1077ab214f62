#include "server/iscsi_front_end/iscsi_options.h"

#include <stdexcept>

namespace ostrel::server::iscsi_front_end {

namespace {

using ostrel::server::option_entry;
using refusal = std::optional<std::string>;
using std::chrono::milliseconds;

constexpr std::uint64_t mebibyte = 1024 * 1024;
// Bounds of the limits' options: wide enough for any real use, narrow
// enough that no value turns a limit off by accident.
constexpr std::uint64_t most_connections = 65536;
constexpr milliseconds least_time_limit{100};
constexpr milliseconds most_time_limit = std::chrono::hours(24);
constexpr std::uint64_t most_budget_mib = 1024 * 1024;  // 1 TiB

// A write budget in MiB, kept in bytes; no less than the largest command,
// which could never be taken otherwise.
option_entry budget_option(std::string name, std::string help, std::uint64_t& bytes, std::uint32_t least_bytes) {
    const std::uint64_t least = (least_bytes + mebibyte - 1) / mebibyte;
    help += "(default " + std::to_string(bytes / mebibyte) + ", " + std::to_string(least) + " to " +
            std::to_string(most_budget_mib) + ")\n";
    std::string refused = name + " takes " + std::to_string(least) + " to " + std::to_string(most_budget_mib) + " MiB";
    return {std::move(name), "MIB", std::move(help), [&bytes, least, refused](std::string_view text) -> refusal {
                auto value = ostrel::server::count_within(text, least, most_budget_mib);
                if (!value) return refused;
                bytes = *value * mebibyte;
                return std::nullopt;
            }};
}

// An option whose value is kept as text (in a std::string or a
// std::optional<std::string>); an empty one is no value.
template <class Field>
option_entry text_option(std::string name, std::string value_name, std::string help, Field& field) {
    return {name, std::move(value_name), std::move(help), [name, &field](std::string_view value) -> refusal {
                if (value.empty()) return ostrel::server::needs_a_value(name);
                field = std::string(value);
                return std::nullopt;
            }};
}

}  // namespace

ostrel::server::option_table iscsi_option_table(iscsi_settings& settings) {
    iscsi::target_options& limits = settings.limits;
    return {
        {"--iscsi", "ADDR:PORT",
         "serve the disks as iSCSI targets there (default 127.0.0.1:3260;\n"
         "a numeric address, [::1]:PORT for IPv6, port 0 for any free one)\n",
         [&settings](std::string_view value) -> refusal {
             if (value.empty()) return ostrel::server::needs_a_value("--iscsi");
             auto portal = iscsi::parse_portal_address(value);
             if (!portal) return "--iscsi wants ADDR:PORT with a numeric address, not " + std::string(value);
             settings.enabled = true;
             settings.portal = *portal;
             return std::nullopt;
         }},
        {"--no-iscsi", "", "no iSCSI target\n",
         [&settings](std::string_view) -> refusal {
             settings.enabled = false;
             return std::nullopt;
         }},
        text_option("--iscsi-base", "NAME",
                    "target names NAME:a<ADAPTER>.t<TARGET> (default " + std::string(iscsi::default_base_name) + ")\n",
                    settings.base_name),
        text_option("--iscsi-chap-user", "NAME",
                    "a login not from root or an admitted user on this host must pass\n"
                    "CHAP as this user, with the secret from\n"
                    "--iscsi-chap-secret-file or --iscsi-chap-secret-env\n",
                    settings.chap_user),
        text_option("--iscsi-chap-secret-file", "PATH", "the CHAP secret is the file's first line\n",
                    settings.chap_secret_file),
        text_option("--iscsi-chap-secret-env", "VARIABLE",
                    "the CHAP secret is in this environment variable (never on the command line)\n",
                    settings.chap_secret_variable),
        ostrel::server::count_option("--iscsi-max-sessions", "N",
                                  "sessions in full feature phase; a login beyond them fails\n"
                                  "(out of resources)\n",
                                  limits.max_sessions, 1, most_connections),
        ostrel::server::count_option("--iscsi-max-logins", "N",
                                  "connections still logging in, in all; beyond them the oldest\n"
                                  "that has sent no complete PDU gives way, else the oldest that must\n"
                                  "still pass CHAP, else the new one is closed\n",
                                  limits.max_logins, 1, most_connections),
        ostrel::server::count_option("--iscsi-max-logins-per-address", "N",
                                  "connections still logging in from one address (the same rule)\n",
                                  limits.max_logins_per_address, 1, most_connections),
        ostrel::server::time_option("--iscsi-login-timeout", "the whole login phase of a connection\n",
                                 limits.login_timeout, least_time_limit, most_time_limit),
        ostrel::server::time_option("--iscsi-idle-timeout",
                                 "a session silent this long is sent a NOP-In (0: never)\n", limits.idle_timeout,
                                 milliseconds(0), most_time_limit),
        ostrel::server::time_option("--iscsi-nop-timeout",
                                 "a session that does not answer its NOP-In within this is ended\n",
                                 limits.nop_response_timeout, least_time_limit, most_time_limit),
        ostrel::server::time_option("--iscsi-send-timeout",
                                 "a peer that takes longer than this for what was sent to it\n"
                                 "at once is ended\n",
                                 limits.send_timeout, least_time_limit, most_time_limit),
        ostrel::server::time_option("--iscsi-write-data-timeout",
                                 "a write whose next data does not come within this ends in\n"
                                 "CHECK CONDITION; the session goes on\n",
                                 limits.write_data_timeout, least_time_limit, most_time_limit),
        // Who may log in without CHAP, and how long a silent connection waits.
        {"--iscsi-allow-unauthenticated", "",
         "without CHAP, let every peer log in, users without a right to the\n"
         "disks and other hosts too (needed to serve beyond loopback without CHAP)\n",
         [&settings](std::string_view) -> refusal {
             settings.allow_unauthenticated = true;
             return std::nullopt;
         }},
        ostrel::server::time_option("--iscsi-first-pdu-timeout",
                                 "a connection that has sent no complete PDU by then is closed\n",
                                 limits.first_pdu_timeout, least_time_limit, most_time_limit),
        budget_option("--iscsi-session-write-budget",
                      "write data one session may have held for the disks, in MiB;\n"
                      "writes beyond it wait for room before their data is asked for\n",
                      limits.session_write_budget, limits.max_command_bytes),
        budget_option("--iscsi-write-budget", "the same for every session together, in MiB\n",
                      limits.total_write_budget, limits.max_command_bytes),

        // Read data in flight and the whole time of a write.
        budget_option("--iscsi-session-read-budget",
                      "read data one session may have in flight (from the disks until sent),\n"
                      "in MiB; reads beyond it wait before they go to the disks\n",
                      limits.session_read_budget, limits.max_command_bytes),
        budget_option("--iscsi-read-budget", "the same for every session together, in MiB\n",
                      limits.total_read_budget, limits.max_command_bytes),
        ostrel::server::time_option("--iscsi-write-timeout",
                                 "a write whose data is not all in this long after its command\n"
                                 "ends in CHECK CONDITION, however its data trickles\n",
                                 limits.write_timeout, least_time_limit, most_time_limit),
    };
}

std::string chap_settings_problem(const iscsi_settings& settings) {
    const bool has_source = settings.chap_secret_file || settings.chap_secret_variable;
    if (settings.chap_user && !has_source)
        return "--iscsi-chap-user needs --iscsi-chap-secret-file or --iscsi-chap-secret-env";
    if (!settings.chap_user && has_source) return "a CHAP secret needs --iscsi-chap-user";
    return {};
}

std::string iscsi_settings_problem(const iscsi_settings& settings) {
    if (std::string problem = chap_settings_problem(settings); !problem.empty()) return problem;
    if (settings.limits.session_write_budget > settings.limits.total_write_budget)
        return "--iscsi-session-write-budget exceeds --iscsi-write-budget (the budget of every session together)";
    if (settings.limits.session_read_budget > settings.limits.total_read_budget)
        return "--iscsi-session-read-budget exceeds --iscsi-read-budget (the budget of every session together)";
    if (settings.enabled && !settings.chap_user && !settings.allow_unauthenticated && !settings.portal.is_loopback())
        return "iSCSI on " + settings.portal.to_string() +
               " without CHAP would let any host that reaches it read and write the disks: "
               "give --iscsi-chap-user, or --iscsi-allow-unauthenticated to serve them anyway";
    return {};
}

iscsi::target_options to_target_options(const iscsi_settings& settings) {
    iscsi::target_options o = settings.limits;
    o.portal = settings.portal;
    o.base_name = settings.base_name;
    if (std::string problem = iscsi_settings_problem(settings); !problem.empty()) throw std::runtime_error(problem);
    if (settings.chap_user) {
        std::string secret = settings.chap_secret_file ? iscsi::read_chap_secret_file(*settings.chap_secret_file)
                                                       : iscsi::read_chap_secret_environment(*settings.chap_secret_variable);
        o.chap = iscsi::chap_credentials{*settings.chap_user, std::move(secret)};
    }
    return o;
}

}  // namespace ostrel::server::iscsi_front_end
