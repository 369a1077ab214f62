// The options of `ostrel-host` that concern the iSCSI front end:
//   --iscsi ADDR:PORT          listen there (default 127.0.0.1:3260)
//   --no-iscsi                 no iSCSI front end
//   --iscsi-base NAME          target names NAME:a<ADAPTER>.t<TARGET>
//   --iscsi-chap-user NAME     require CHAP with this user name
//   --iscsi-chap-secret-file PATH / --iscsi-chap-secret-env VARIABLE
//                              where the CHAP secret is; never the command line
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "iscsi/iscsi_target.h"

namespace ostrel::iscsi {

struct iscsi_settings {
    bool enabled = true;
    portal_address portal;
    std::string base_name = default_base_name;
    std::optional<std::string> chap_user;
    std::optional<std::string> chap_secret_file;
    std::optional<std::string> chap_secret_variable;
};

enum class option_use {
    not_mine,       // not an iSCSI option
    taken,          // applied; value_used says whether it took the value
    invalid,        // an iSCSI option with a missing or bad value
};

struct option_outcome {
    option_use use = option_use::not_mine;
    bool value_used = false;
    std::string error;
};

// Applies one option; value is the argument after it, if any.
option_outcome take_iscsi_option(std::string_view option, std::optional<std::string_view> value,
                                 iscsi_settings& settings);

// What is wrong with the CHAP options together (a user without a secret
// source, or the reverse), or empty: a misuse of the command line.
std::string chap_settings_problem(const iscsi_settings& settings);

// The front end's options from the settings; reads the CHAP secret. Throws
// std::runtime_error for a user without a secret source or the reverse.
target_options to_target_options(const iscsi_settings& settings);

}  // namespace ostrel::iscsi
