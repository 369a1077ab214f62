#include "server/iscsi_front_end/request_mapping.h"

#include "iscsi/scsi_codes.h"

namespace ostrel::server::iscsi_front_end {
namespace {

constexpr UCHAR port_path = 0;  // the adapter's only bus
constexpr UCHAR largest_port_lun = 0xFF;
constexpr UCHAR check_condition_status = static_cast<UCHAR>(front::scsi_status::check_condition);

UCHAR queue_tag_action(front::queue_action action) {
    switch (action) {
    case front::queue_action::ordered: return SRB_ORDERED_QUEUE_TAG_REQUEST;
    case front::queue_action::head_of_queue: return SRB_HEAD_OF_QUEUE_TAG_REQUEST;
    case front::queue_action::simple: break;
    }
    return SRB_SIMPLE_TAG_REQUEST;
}

// The front end names Storport's numbers without the port's headers; here,
// where both meet, they are checked to be the same, so that SrbStatus and
// the task functions pass through untranslated.
template <class Code>
constexpr bool same(Code front_code, unsigned port_value) {
    return static_cast<unsigned>(front_code) == port_value;
}
using front_status = front::srb_status;
static_assert(same(front_status::success, SRB_STATUS_SUCCESS));
static_assert(same(front_status::aborted, SRB_STATUS_ABORTED));
static_assert(same(front_status::error, SRB_STATUS_ERROR));
static_assert(same(front_status::busy, SRB_STATUS_BUSY));
static_assert(same(front_status::invalid_request, SRB_STATUS_INVALID_REQUEST));
static_assert(same(front_status::no_device, SRB_STATUS_NO_DEVICE));
static_assert(same(front_status::bus_reset, SRB_STATUS_BUS_RESET));
static_assert(same(front_status::data_overrun, SRB_STATUS_DATA_OVERRUN));
static_assert(same(front_status::request_flushed, SRB_STATUS_REQUEST_FLUSHED));
static_assert(same(front_status::invalid_lun, SRB_STATUS_INVALID_LUN));
static_assert(same(front_status::invalid_target_id, SRB_STATUS_INVALID_TARGET_ID));
static_assert(same(front_status::bad_function, SRB_STATUS_BAD_FUNCTION));
static_assert(front::srb_status_autosense_valid == SRB_STATUS_AUTOSENSE_VALID);
static_assert(front::srb_status_mask == SRB_STATUS(0xFF));
static_assert(same(front::srb_function::abort_command, SRB_FUNCTION_ABORT_COMMAND));
static_assert(same(front::srb_function::reset_device, SRB_FUNCTION_RESET_DEVICE));
static_assert(same(front::srb_function::reset_logical_unit, SRB_FUNCTION_RESET_LOGICAL_UNIT));

// Whether the block's transfer length tells what moved: the device ran the
// command (and may have ended it with a SCSI status and sense).
bool data_moved(UCHAR srb_status) {
    switch (SRB_STATUS(srb_status)) {
    case SRB_STATUS_SUCCESS:
    case SRB_STATUS_DATA_OVERRUN:
    case SRB_STATUS_ERROR:
    case SRB_STATUS_PHASE_SEQUENCE_FAILURE: return true;
    default: return false;
    }
}

}  // namespace

std::optional<port::scsi_address> port_address(front::disk_address disk, std::uint16_t lun) {
    if (lun > largest_port_lun) return std::nullopt;
    return port::scsi_address{port_path, disk.target, static_cast<UCHAR>(lun)};
}

port::scsi_request to_port_request(front::scsi_request&& request, port::scsi_address address) {
    port::scsi_request port;
    port.address = address;
    port.cdb = std::move(request.cdb);
    port.data_out = std::move(request.data_out);
    port.data_in_length = request.data_in_length;
    port.sense_length = request.sense_length;
    // A 32-bit RequestTag: the front end's tags count up from 1, so the low
    // half is unique among the commands in flight.
    port.tag = port::queue_tag{queue_tag_action(request.queueing), static_cast<ULONG>(request.tag)};
    port.form = port::block_form::extended;
    port.extension = port::cdb_extension::automatic;  // CDB16, CDB32 or variable, by the CDB's length
    return port;
}

port::function_request to_port_function(const front::task_management_request& request, port::scsi_address address) {
    // The port's function request has no field for the command an
    // ABORT_COMMAND names, so the task's tag stays here: the block reaches
    // the miniport addressed to the unit only.
    port::function_request port;
    port.function = request.srb_function;  // the front end's functions are the port's
    port.address = address;
    port.form = port::block_form::extended;
    return port;
}

front::scsi_result from_port_result(const port::scsi_result& result, std::uint32_t requested) {
    front::scsi_result out;
    out.srb_status = result.srb_status;
    out.scsi_status = result.scsi_status;
    // Sense bytes mean something only with CHECK CONDITION; the port has cut
    // them to the length the miniport set. Otherwise the buffer is just the
    // room the request offered.
    if (result.scsi_status == check_condition_status) out.sense = result.sense;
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

}  // namespace ostrel::server::iscsi_front_end
