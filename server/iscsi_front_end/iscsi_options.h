// The options of `ostrel-host` that concern the iSCSI front end, each beside
// its help: --iscsi ADDR:PORT, --no-iscsi, --iscsi-base NAME, CHAP's
// --iscsi-chap-user NAME with --iscsi-chap-secret-file PATH or
// --iscsi-chap-secret-env VARIABLE (the secret is never on the command line),
// and the target's limits: connections by phase, time limits, write and read
// budgets.
#pragma once

#include <optional>
#include <string>

#include "iscsi/target_options.h"
#include "server/command_line.h"

namespace ostrel::server::iscsi_front_end {

struct iscsi_settings {
    bool enabled = true;
    iscsi::portal_address portal;
    std::string base_name = iscsi::default_base_name;
    std::optional<std::string> chap_user;
    std::optional<std::string> chap_secret_file;
    std::optional<std::string> chap_secret_variable;
    // Without CHAP, every peer may log in, beyond loopback too: the
    // operator's explicit choice (--iscsi-allow-unauthenticated).
    bool allow_unauthenticated = false;
    // The target's limits and time limits as the options set them; its
    // defaults unless told otherwise. Portal, names and CHAP come from the
    // fields above.
    iscsi::target_options limits;
};

// The options, applied to `settings`, which must outlive the table.
ostrel::server::option_table iscsi_option_table(iscsi_settings& settings);

// What is wrong with the CHAP options together (a user without a secret
// source, or the reverse), or empty: a misuse of the command line.
std::string chap_settings_problem(const iscsi_settings& settings);
// The same, and what is wrong with the limits together (a session's write
// budget beyond the one of all sessions) or with who may log in (a portal
// beyond loopback without CHAP, unless unauthenticated logins are allowed
// explicitly), or empty.
std::string iscsi_settings_problem(const iscsi_settings& settings);

// The front end's options from the settings; reads the CHAP secret. Throws
// std::runtime_error for a user without a secret source or the reverse.
iscsi::target_options to_target_options(const iscsi_settings& settings);

}  // namespace ostrel::server::iscsi_front_end
