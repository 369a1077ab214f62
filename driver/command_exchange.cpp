// The three command operations of a client: fetch, read_data and complete.
// Each runs with the adapter's table_mutex held, has already passed the
// client lookup, and checks its own sizes before it looks at a tag.
#include "driver/length_checks.h"
#include "driver/srb_view.h"
#include "driver/target_client.h"
#include "protocol/ostrel_protocol.h"

namespace ostrel {

namespace protocol = ostrel_protocol;

namespace {

// Lengths in the request block are only ever lowered.
VOID lower(PULONG length, ULONG value) {
    if (value < *length) *length = value;
}

VOID lower(PUCHAR length, UCHAR value) {
    if (value < *length) *length = value;
}

command_result result_of(UCHAR scsi_status) {
    switch (scsi_status) {
    case protocol::scsi_good: return command_result::success;
    case protocol::scsi_busy: return command_result::device_busy;
    case protocol::scsi_check_condition: return command_result::check_condition;
    default: return command_result::failure;
    }
}

// Writes the program's answer into the request block.
VOID apply_completion(srb_view& view, const protocol::completion_record& record, const UCHAR* data_in,
                      const UCHAR* sense) {
    auto scsi_status = static_cast<UCHAR>(record.scsi_status);
    if (view.scsi_status_ptr != &sinks::byte_sink) *view.scsi_status_ptr = scsi_status;

    lower(view.out_length_ptr, static_cast<ULONG>(record.data_out_length));
    lower(view.in_length_ptr, static_cast<ULONG>(record.data_in_length));
    if (view.in_buffer && *view.in_length_ptr) RtlCopyMemory(view.in_buffer, data_in, *view.in_length_ptr);

    if (scsi_status == protocol::scsi_check_condition) {
        PVOID sense_buffer = *view.sense_buffer_ptr;
        // A block without a sense buffer gets no sense bytes, whatever its
        // SenseInfoBufferLength says.
        UCHAR sense_bytes = 0;
        if (sense_buffer)
            sense_bytes = record.sense_length < *view.sense_length_ptr ? static_cast<UCHAR>(record.sense_length)
                                                                       : *view.sense_length_ptr;
        lower(view.sense_length_ptr, sense_bytes);
        if (*view.sense_length_ptr) RtlCopyMemory(sense_buffer, sense, *view.sense_length_ptr);
    }
}

}  // namespace

NTSTATUS target_client::fetch(PIRP irp, const service_buffers& buffers) {
    if (buffers.input_length < sizeof(protocol::fetch_request)) return STATUS_BUFFER_TOO_SMALL;
    protocol::fetch_request request;
    RtlCopyMemory(&request, buffers.input, sizeof(request));
    if (!sum_fits(buffers.output_length, sizeof(protocol::fetched_command), request.max_cdb))
        return STATUS_BUFFER_TOO_SMALL;

    client_lists_guard lists(this);
    if (IsListEmpty(&queued_commands))
        InsertTailList(&waiting_fetches, &irp->Tail.Overlay.ListEntry);  // waits without a time limit
    else
        issue(pending_base::from_link(RemoveHeadList(&queued_commands)), irp);
    return STATUS_PENDING;
}

NTSTATUS target_client::read_data(const service_buffers& buffers, ULONG& output_length) {
    if (buffers.input_length < sizeof(protocol::data_request)) return STATUS_BUFFER_TOO_SMALL;
    protocol::data_request request;
    RtlCopyMemory(&request, buffers.input, sizeof(request));

    client_lists_guard lists(this);
    pending_base* command = find_issued(request.tag);
    if (!command) return STATUS_NOT_FOUND;
    // Always from the start of the data-out buffer; may be repeated.
    lower(&output_length, command->view->data_out_length());
    if (output_length) RtlCopyMemory(buffers.output, command->view->out_buffer, output_length);
    return STATUS_SUCCESS;
}

NTSTATUS target_client::complete(const service_buffers& buffers) {
    if (buffers.input_length < sizeof(protocol::completion_record)) return STATUS_BUFFER_TOO_SMALL;
    protocol::completion_record record;
    RtlCopyMemory(&record, buffers.input, sizeof(record));
    if (!sum_fits(buffers.input_length - sizeof(record), record.data_in_length, record.sense_length))
        return STATUS_BUFFER_TOO_SMALL;
    const UCHAR* data_in = static_cast<const UCHAR*>(buffers.input) + sizeof(record);
    const UCHAR* sense = data_in + record.data_in_length;

    client_lists_guard lists(this);
    pending_base* command = take_issued(record.tag);
    if (!command) return STATUS_NOT_FOUND;
    apply_completion(*command->view, record, data_in, sense);
    finish_command(command, result_of(static_cast<UCHAR>(record.scsi_status)));
    return STATUS_SUCCESS;
}

}  // namespace ostrel
