// The translation between the front end's commands and results and the
// port's request blocks: what an initiator's command becomes at the port, and
// what the port's completion tells the initiator. Pure functions, no state.
#pragma once

#include <cstdint>
#include <optional>

#include "iscsi/iscsi_backend.h"
#include "platform/port/port_types.h"

namespace ostrel::server::iscsi_front_end {

namespace front = ostrel::iscsi;

// The port addresses LUNs with one byte (BTL8); the front end's LUN field is
// wider. nullopt for a LUN the port cannot address.
std::optional<port::scsi_address> port_address(front::disk_address disk, std::uint16_t lun);

// An extended request block (BTL8, the CDB extension its length needs) with
// the command's data, sense room and queue tag. Takes the data-out bytes.
port::scsi_request to_port_request(front::scsi_request&& request, port::scsi_address address);

// ABORT_COMMAND, RESET_LOGICAL_UNIT or RESET_DEVICE, addressed to the unit
// (without the aborted command's tag, which the port cannot carry).
port::function_request to_port_function(const front::task_management_request& request, port::scsi_address address);

// SrbStatus with its flag bits, ScsiStatus, sense (only with CHECK
// CONDITION, as long as the miniport set it), the data-in bytes transferred and the residual.
// requested: the command's data-in length, or its data-out length.
front::scsi_result from_port_result(const port::scsi_result& result, std::uint32_t requested);

// A command the port never saw, ended with this SrbStatus; nothing moved.
front::scsi_result port_refusal(std::uint8_t srb_status, std::uint32_t requested);

}  // namespace ostrel::server::iscsi_front_end
