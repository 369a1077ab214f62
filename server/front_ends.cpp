#include "server/front_ends.h"

#include "server/operator_control/operator_control.h"
#include "server/iscsi_front_end/iscsi_front_end.h"

namespace ostrel::server {
namespace {

class operator_front_end final : public front_end {
public:
    explicit operator_front_end(host_service& service)
        : control_(service, operator_control::control_socket_path(service.settings().device_dir), service.settings().admission) {}
    void start() override { control_.start(); }
    void stop() override { control_.stop(); }

private:
    operator_control::operator_control control_;
};

}  // namespace

std::vector<front_end_kind> front_end_kinds() {
    std::vector<front_end_kind> kinds;
    kinds.push_back({
        {},
        {},
        [](host_service& service) -> std::unique_ptr<front_end> {
            return std::make_unique<operator_front_end>(service);
        },
    });
    kinds.push_back(iscsi_front_end::iscsi_front_end_kind());
    return kinds;
}

std::vector<option_table> options_of(const std::vector<front_end_kind>& kinds) {
    std::vector<option_table> tables;
    for (const auto& kind : kinds) tables.push_back(kind.options);
    return tables;
}

std::vector<option_check> checks_of(const std::vector<front_end_kind>& kinds) {
    std::vector<option_check> checks;
    for (const auto& kind : kinds)
        if (kind.check) checks.push_back(kind.check);
    return checks;
}

}  // namespace ostrel::server
