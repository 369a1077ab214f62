// A command waiting for the serving program: its delivery on the client's
// worker, and its completion to the port driver.
#include "driver/pending_request.h"

#include "driver/adapter.h"
#include "driver/srb_extension.h"
#include "driver/target_client.h"

namespace ostrel {

namespace {

// The one mapping from a command's result to its SrbStatus. CHECK CONDITION
// is an error of the command, not of the bus: class drivers read the sense
// data only when SRB_STATUS_ERROR comes with SRB_STATUS_AUTOSENSE_VALID.
struct srb_status_row {
    command_result result;
    UCHAR srb_status;
    bool autosense_when_sense_copied;
};

constexpr srb_status_row srb_status_table[] = {
    {command_result::success, SRB_STATUS_SUCCESS, false},
    {command_result::device_busy, SRB_STATUS_BUSY, false},
    {command_result::device_not_connected, SRB_STATUS_NO_DEVICE, false},
    {command_result::check_condition, SRB_STATUS_ERROR, true},
    {command_result::failure, SRB_STATUS_ERROR, false},
};

UCHAR srb_status_for(command_result result, const srb_view& view) {
    for (const srb_status_row& row : srb_status_table) {
        if (row.result != result) continue;
        bool sense_copied = *view.sense_length_ptr != 0;
        return row.srb_status | (row.autosense_when_sense_copied && sense_copied ? SRB_STATUS_AUTOSENSE_VALID : 0);
    }
    return SRB_STATUS_ERROR;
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
    *view->srb_status_ptr = srb_status_for(result, *view);
    miniport_adapter* adapter = command->client->base_adapter;
    srb_extension* extension = srb_extension::of_view(view);
    PVOID block = view->srb;

    command->~pending_base();
    // Gives back the client reference: from here the client may go idle.
    extension->link()->~request_link();
    StorPortNotification(RequestComplete, adapter->device_extension(), block);
}

}  // namespace ostrel
