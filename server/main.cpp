// ostrel-host: the port host with the ostrel driver, as a process.
#include <pthread.h>
#include <signal.h>

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "server/command_line.h"
#include "server/front_ends.h"
#include "server/host_log/host_log.h"
#include "server/host_service.h"
#include "server/operator_control/operator_control.h"
#include "server/ostrel_version.h"
#include "server/service_manager/service_manager.h"

namespace {

constexpr int exit_served = 0;
constexpr int exit_failed = 1;
constexpr int exit_misused = 2;

int serve(ostrel::server::host_service& service, const std::vector<ostrel::server::front_end_kind>& kinds) {
    // SIGINT and SIGTERM are waited for here; every thread the host starts
    // inherits the mask, so none of them is interrupted by either.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    for (const auto& kind : kinds)
        if (auto front = kind.make(service)) service.add_front_end(std::move(front));
    try {
        service.start();
    } catch (const std::exception& error) {
        ostrel::server::host_log::log_line(ostrel::server::host_log::log_level::error, error.what());
        service.stop();
        return exit_failed;
    }
    const auto& settings = service.settings();
    const std::string serving = "serving " + std::to_string(settings.adapters) + " adapter" +
                                (settings.adapters == 1 ? "" : "s") + " in " + settings.device_dir;
    ostrel::server::host_log::log_line(ostrel::server::host_log::log_level::notice, serving);
    // start() has published every adapter's interface: kelvad can find them.
    ostrel::server::service_manager::notify_ready(serving);

    int received = 0;
    sigwait(&stop_signals, &received);
    ostrel::server::host_log::log_line(ostrel::server::host_log::log_level::notice,
                          std::string(received == SIGTERM ? "SIGTERM" : "SIGINT") + ": stopping");
    ostrel::server::service_manager::notify_stopping();
    service.stop();  // SHUTDOWN, removal, unload and the leak check
    ostrel::server::host_log::log_line(ostrel::server::host_log::log_level::notice, "stopped");
    return exit_served;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    const auto kinds = ostrel::server::front_end_kinds();
    ostrel::server::command_line line =
        ostrel::server::parse_command_line(arguments, ostrel::server::options_of(kinds), ostrel::server::checks_of(kinds));
    if (!line.error.empty()) {
        std::cerr << "ostrel-host: " << line.error << "\n" << ostrel::server::usage_text();
        return exit_misused;
    }
    switch (line.what) {
    case ostrel::server::command_line::mode::help:
        std::cout << ostrel::server::help_text(ostrel::server::options_of(kinds));
        return exit_served;
    case ostrel::server::command_line::mode::version:
        std::cout << "ostrel-host " << ostrel::server::version_text << "\n";
        return exit_served;
    case ostrel::server::command_line::mode::control:
        return ostrel::server::operator_control::run_control_client(ostrel::server::operator_control::control_socket_path(line.settings.device_dir),
                                               line.control_arguments, std::cout, std::cerr);
    case ostrel::server::command_line::mode::serve: break;
    }
    ostrel::server::host_log::set_log_verbosity(line.verbosity);
    ostrel::server::host_service service(line.settings);
    return serve(service, kinds);
}
