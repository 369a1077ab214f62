// The text of ctl's answers, plain or JSON: what the host sends back for
// list, stats, scsi, shutdown, add and remove.
#pragma once

#include <string>
#include <vector>

#include "server/operator_control/operated_host.h"

namespace ostrel::server::operator_control::control_answers {

std::string list_text(const std::vector<adapter_description>& adapters, bool json);
std::string stats_text(const std::vector<disk_stats::disk_stats_row>& rows, bool json);
// Without the data line when nothing was transferred; `data_apart` puts the
// data on a last line of its own (data_apart_prefix) instead.
std::string scsi_text(const port::scsi_result& result, bool json, bool data_apart);
std::string shutdown_text(port::adapter_id adapter, const port::scsi_result& result, bool json);
std::string adapter_change_text(port::adapter_id adapter, const char* what, bool json);  // "added", "removed"

// The client's exit code for a scsi answer: GOOD, CHECK CONDITION, or else.
int scsi_exit_code(const port::scsi_result& result);

}  // namespace ostrel::server::operator_control::control_answers
