#include "host/iscsi_port/request_mapping.h"

#include "host/iscsi/scsi_codes.h"

namespace ostrel_host::iscsi_port {
namespace {

constexpr UCHAR port_path = 0;  // the adapter's only bus
constexpr UCHAR largest_port_lun = 0xFF;

UCHAR queue_tag_action(front::queue_action action) {
    switch (action) {
    case front::queue_action::ordered:
        return SRB_ORDERED_QUEUE_TAG_REQUEST;
    case front::queue_action::head_of_queue:
        return SRB_HEAD_OF_QUEUE_TAG_REQUEST;
    case front::queue_action::simple:
        break;
    }
    return SRB_SIMPLE_TAG_REQUEST;
}

UCHAR srb_function_of(std::uint8_t function) {
    switch (static_cast<ostrel::iscsi::srb_function>(function)) {
    case ostrel::iscsi::srb_function::abort_command:
        return SRB_FUNCTION_ABORT_COMMAND;
    case ostrel::iscsi::srb_function::reset_device:
        return SRB_FUNCTION_RESET_DEVICE;
    case ostrel::iscsi::srb_function::reset_logical_unit:
        return SRB_FUNCTION_RESET_LOGICAL_UNIT;
    }
    // The front end names only the three above; pass anything else as is
    // and let the miniport refuse it.
    return static_cast<UCHAR>(function);
}

// Whether the block's transfer length tells what moved: the device ran the
// command (and may have ended it with a SCSI status and sense).
bool data_moved(UCHAR srb_status) {
    switch (SRB_STATUS(srb_status)) {
    case SRB_STATUS_SUCCESS:
    case SRB_STATUS_DATA_OVERRUN:
    case SRB_STATUS_ERROR:
        return true;
    default:
        return false;
    }
}

}  // namespace

std::optional<scsi_address> port_address(front::disk_address disk, std::uint16_t lun) {
    if (lun > largest_port_lun) return std::nullopt;
    return scsi_address{port_path, disk.target, static_cast<UCHAR>(lun)};
}

scsi_request to_port_request(front::scsi_request&& request, scsi_address address) {
    scsi_request port;
    port.address = address;
    port.cdb = std::move(request.cdb);
    port.data_out = std::move(request.data_out);
    port.data_in_length = request.data_in_length;
    port.sense_length = request.sense_length;
    // A 32-bit RequestTag: the front end's tags count up from 1, so the low
    // half is unique among the commands in flight.
    port.tag = queue_tag{queue_tag_action(request.queueing), static_cast<ULONG>(request.tag)};
    port.form = block_form::extended;
    port.extension = cdb_extension::automatic;  // CDB16, CDB32 or variable, by the CDB's length
    return port;
}

function_request to_port_function(const front::task_management_request& request, scsi_address address) {
    // The port's function request has no field for the command an
    // ABORT_COMMAND names, so the task's tag stays here: the block reaches
    // the miniport addressed to the unit only.
    function_request port;
    port.function = srb_function_of(request.srb_function);
    port.address = address;
    port.form = block_form::extended;
    return port;
}

front::scsi_result from_port_result(const scsi_result& result, std::uint32_t requested) {
    front::scsi_result out;
    out.srb_status = result.srb_status;
    out.scsi_status = result.scsi_status;
    // Sense bytes mean something only when the miniport says so; otherwise
    // the buffer is just the room the request offered.
    if (result.srb_status & SRB_STATUS_AUTOSENSE_VALID) out.sense = result.sense;
    if (data_moved(result.srb_status)) {
        out.data_in = result.data_in;
        // The port only ever lowers a transfer: what is left over is underflow.
        out.residual = result.residual;
    } else {
        // The miniport ended it without the device: nothing was transferred,
        // whatever length the block still states.
        out.residual = requested;
    }
    out.overflow = false;
    return out;
}

front::scsi_result port_refusal(std::uint8_t srb_status, std::uint32_t requested) {
    front::scsi_result out;
    out.srb_status = srb_status;
    out.residual = requested;
    return out;
}

}  // namespace ostrel_host::iscsi_port
