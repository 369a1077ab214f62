#include "server/operator_control/control_execution.h"

#include <exception>
#include <variant>

#include "server/host_log/host_log.h"
#include "server/operator_control/control_answers.h"
#include "server/operator_control/control_command.h"

namespace ostrel::server::operator_control {
namespace {

namespace answers = control_answers;

class executor {
public:
    executor(operated_host& host, bool json) : host_(host), json_(json) {}

    control_outcome operator()(const control::misuse& misuse) {
        return {control_misused, misuse.reason + "\n" + control_usage + "\n"};
    }

    control_outcome operator()(const control::list&) {
        return {control_succeeded, answers::list_text(host_.describe(), json_)};
    }

    control_outcome operator()(const control::stats& command) {
        if (command.adapter) host_.disks(*command.adapter);  // throws for an unknown adapter
        return {control_succeeded, answers::stats_text(host_.stats(command.adapter, command.target), json_)};
    }

    control_outcome operator()(const control::scsi& command) {
        // The files are the client's; one that reaches the host was not read.
        if (command.in_file || command.out_file)
            return {control_misused, "--in-file and --out-file are the client's\n"};
        // Said before it is sent, as a SHUTDOWN is: a CDB from the operator
        // may write the disk, and one that hangs should be seen as the
        // operator's.
        host_log::log_line(host_log::log_level::notice, "ctl: CDB " + control::hex(command.cdb) + " sent to adapter " +
                                        std::to_string(command.adapter) + " target " + std::to_string(command.target));
        port::scsi_request request;
        request.address.target = command.target;
        request.cdb = command.cdb;
        request.data_out = command.data_out;
        request.data_in_length = command.data_in_length;
        port::scsi_result result = host_.run(command.adapter, request);
        if (!result.started) return {control_failed, "the port did not start the command\n"};
        return {answers::scsi_exit_code(result), answers::scsi_text(result, json_, command.data_apart)};
    }

    control_outcome operator()(const control::shutdown& command) {
        return {control_succeeded, answers::shutdown_text(command.adapter, host_.shutdown(command.adapter), json_)};
    }

    control_outcome operator()(const control::remove& command) {
        if (!host_.remove(command.adapter))
            return {control_failed, "no adapter " + std::to_string(command.adapter) + "\n"};
        return {control_succeeded, answers::adapter_change_text(command.adapter, "removed", json_)};
    }

    control_outcome operator()(const control::add&) {
        auto added = host_.add();
        if (!added) return {control_failed, "the driver declined the adapter\n"};
        return {control_succeeded, answers::adapter_change_text(*added, "added", json_)};
    }

private:
    operated_host& host_;
    const bool json_;
};

}  // namespace

control_outcome execute_control(operated_host& host, const std::vector<std::string>& arguments) {
    return execute_control(host, control::parse(arguments));
}

bool only_looks(const control::request& parsed) {
    return std::holds_alternative<control::list>(parsed.what) || std::holds_alternative<control::stats>(parsed.what) ||
           std::holds_alternative<control::misuse>(parsed.what);
}

control_outcome execute_control(operated_host& host, const control::request& parsed) {
    try {
        return std::visit(executor(host, parsed.json), parsed.what);
    } catch (const std::exception& error) {
        return {control_failed, std::string(error.what()) + "\n"};
    }
}

}  // namespace ostrel::server::operator_control
