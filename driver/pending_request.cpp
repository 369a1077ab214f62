// A command waiting for the serving program: its delivery on the client's
// worker, and its completion to the port driver.
#include "driver/pending_request.h"

#include "driver/adapter.h"
#include "driver/srb_extension.h"
#include "driver/target_client.h"

namespace ostrel {

namespace {

// The one mapping from a command's result to its SrbStatus. Every failing
// SCSI status, CHECK CONDITION included, completes as 0x14 with no flag bits:
// what the device said travels in ScsiStatus, and its sense in the sense
// buffer with SenseInfoBufferLength, which is what the callers read.
struct srb_status_row {
    command_result result;
    UCHAR srb_status;
};

constexpr srb_status_row srb_status_table[] = {
    {command_result::success, SRB_STATUS_SUCCESS},
    {command_result::device_busy, SRB_STATUS_BUSY},
    {command_result::device_not_connected, SRB_STATUS_NO_DEVICE},
    {command_result::check_condition, SRB_STATUS_PHASE_SEQUENCE_FAILURE},
    {command_result::failure, SRB_STATUS_PHASE_SEQUENCE_FAILURE},
};

UCHAR srb_status_for(command_result result) {
    for (const srb_status_row& row : srb_status_table)
        if (row.result == result) return row.srb_status;
    return SRB_STATUS_PHASE_SEQUENCE_FAILURE;
}

}  // namespace

pending_base::pending_base(client_base* owner, srb_view* command_view) : client(owner), view(command_view), link{} {}

pending_request::pending_request(target_client* owner, srb_view* command_view)
    : pending_base(owner, command_view), home_client(owner) {}

VOID pending_request::deliver() {
    target_client* owner = home_client;  // this record is gone once the command is finished
    client_lists_guard lists(owner);
    if (owner->is_closing())
        finish_command(this, command_result::device_not_connected);
    else if (!owner->has_waiting_fetch())
        owner->queue_command(this);
    else
        owner->issue_to_waiting_fetch(this);
}

VOID finish_command(pending_base* command, command_result result) {
    srb_view* view = command->view;
    *view->srb_status_ptr = srb_status_for(result);
    miniport_adapter* adapter = command->client->base_adapter;
    srb_extension* extension = srb_extension::of_view(view);
    PVOID block = view->srb;

    command->~pending_base();
    // Gives back the client reference: from here the client may go idle.
    extension->link()->~request_link();
    StorPortNotification(RequestComplete, adapter->device_extension(), block);
}

}  // namespace ostrel
