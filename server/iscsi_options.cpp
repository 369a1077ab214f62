#include "server/iscsi_options.h"

#include <stdexcept>

namespace ostrel::iscsi {

namespace {

using ostrel_host::option_entry;
using refusal = std::optional<std::string>;

// An option whose value is kept as text (in a std::string or a
// std::optional<std::string>); an empty one is no value.
template <class Field>
option_entry text_option(std::string name, std::string value_name, std::string help, Field& field) {
    return {name, std::move(value_name), std::move(help), [name, &field](std::string_view value) -> refusal {
                if (value.empty()) return ostrel_host::needs_a_value(name);
                field = std::string(value);
                return std::nullopt;
            }};
}

}  // namespace

ostrel_host::option_table iscsi_option_table(iscsi_settings& settings) {
    return {
        {"--iscsi", "ADDR:PORT",
         "serve the disks as iSCSI targets there (default 127.0.0.1:3260;\n"
         "a numeric address, [::1]:PORT for IPv6, port 0 for any free one)\n",
         [&settings](std::string_view value) -> refusal {
             if (value.empty()) return ostrel_host::needs_a_value("--iscsi");
             auto portal = parse_portal_address(value);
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
                    "target names NAME:a<ADAPTER>.t<TARGET> (default " + std::string(default_base_name) + ")\n",
                    settings.base_name),
        text_option("--iscsi-chap-user", "NAME",
                    "every login must pass CHAP as this user, with the secret from\n"
                    "--iscsi-chap-secret-file or --iscsi-chap-secret-env\n",
                    settings.chap_user),
        text_option("--iscsi-chap-secret-file", "PATH", "the CHAP secret is the file's first line\n",
                    settings.chap_secret_file),
        text_option("--iscsi-chap-secret-env", "VARIABLE",
                    "the CHAP secret is in this environment variable (never on the command line)\n",
                    settings.chap_secret_variable),
    };
}

std::string chap_settings_problem(const iscsi_settings& settings) {
    const bool has_source = settings.chap_secret_file || settings.chap_secret_variable;
    if (settings.chap_user && !has_source)
        return "--iscsi-chap-user needs --iscsi-chap-secret-file or --iscsi-chap-secret-env";
    if (!settings.chap_user && has_source) return "a CHAP secret needs --iscsi-chap-user";
    return {};
}

target_options to_target_options(const iscsi_settings& settings) {
    target_options o;
    o.portal = settings.portal;
    o.base_name = settings.base_name;
    if (std::string problem = chap_settings_problem(settings); !problem.empty()) throw std::runtime_error(problem);
    if (settings.chap_user) {
        std::string secret = settings.chap_secret_file ? read_chap_secret_file(*settings.chap_secret_file)
                                                       : read_chap_secret_environment(*settings.chap_secret_variable);
        o.chap = chap_credentials{*settings.chap_user, std::move(secret)};
    }
    return o;
}

}  // namespace ostrel::iscsi
