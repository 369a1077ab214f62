#include "server/iscsi_options.h"

#include <stdexcept>

namespace ostrel::iscsi {

option_outcome take_iscsi_option(std::string_view option, std::optional<std::string_view> value,
                                 iscsi_settings& settings) {
    option_outcome out;
    if (option == "--no-iscsi") {
        settings.enabled = false;
        out.use = option_use::taken;
        return out;
    }
    std::optional<std::string>* text = nullptr;
    if (option == "--iscsi-chap-user") text = &settings.chap_user;
    else if (option == "--iscsi-chap-secret-file") text = &settings.chap_secret_file;
    else if (option == "--iscsi-chap-secret-env") text = &settings.chap_secret_variable;
    else if (option != "--iscsi" && option != "--iscsi-base") return out;

    if (!value || value->empty()) {
        out.use = option_use::invalid;
        out.error = std::string(option) + " needs a value";
        return out;
    }
    out.value_used = true;
    out.use = option_use::taken;
    if (option == "--iscsi") {
        auto portal = parse_portal_address(*value);
        if (!portal) {
            out.use = option_use::invalid;
            out.value_used = false;
            out.error = "--iscsi wants ADDR:PORT with a numeric address, not " + std::string(*value);
            return out;
        }
        settings.enabled = true;
        settings.portal = *portal;
    } else if (option == "--iscsi-base") {
        settings.base_name = std::string(*value);
    } else {
        *text = std::string(*value);
    }
    return out;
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
