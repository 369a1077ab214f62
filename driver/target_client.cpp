// The client record: construction, its worker's callback, its lists, the
// filling of fetch requests, and its shutdown.
#include "driver/target_client.h"

#include "driver/adapter.h"
#include "driver/event_mutex.h"
#include "driver/request_link.h"
#include "protocol/ostrel_protocol.h"

namespace ostrel {

namespace {

// In the real-time range, above ordinary threads: a client's worker stands
// between Storport and the serving program on every command.
constexpr KPRIORITY client_worker_priority = 26;

VOID run_request_link(PLIST_ENTRY item, PVOID client) {
    request_link::from_queue_link(item)->run();
}

PIRP irp_from_list_entry(PLIST_ENTRY entry) {
    return CONTAINING_RECORD(entry, IRP, Tail.Overlay.ListEntry);
}

}  // namespace

client_base::client_base(miniport_adapter* adapter)
    : target_id(-1), idle_event{}, worker(), outstanding(0), base_adapter(adapter) {
    KeInitializeEvent(&idle_event, NotificationEvent, TRUE);
}

target_client::target_client(miniport_adapter* adapter, PFILE_OBJECT file_object)
    : client_base(adapter),
      queued_commands{},
      issued_commands{},
      waiting_fetches{},
      client_mutex{},
      owning_file(file_object),
      host_adapter(adapter),
      closing(FALSE) {
    InitializeListHead(&queued_commands);
    InitializeListHead(&issued_commands);
    InitializeListHead(&waiting_fetches);
    initialize_event_mutex(&client_mutex);
    // Without a thread the client cannot be registered; attach checks.
    worker.start(run_request_link, this, client_worker_priority);
}

pending_base* target_client::make_pending(srb_view* view, PVOID space) {
    return new (space) pending_request(this, view);
}

NTSTATUS target_client::start() {
    return STATUS_SUCCESS;
}

VOID target_client::lock_lists() {
    acquire_event_mutex(&client_mutex);
}

VOID target_client::unlock_lists() {
    release_event_mutex(&client_mutex);
}

VOID target_client::queue_command(pending_base* command) {
    InsertTailList(&queued_commands, &command->link);
}

VOID target_client::issue_to_waiting_fetch(pending_base* command) {
    issue(command, irp_from_list_entry(RemoveHeadList(&waiting_fetches)));
}

VOID target_client::issue(pending_base* command, PIRP fetch_irp) {
    namespace protocol = ostrel_protocol;
    const srb_view& view = *command->view;
    service_buffers buffers = buffers_of(fetch_irp);
    // Input and output may be one buffer: read max_cdb before writing.
    protocol::fetch_request request;
    RtlCopyMemory(&request, buffers.input, sizeof(request));
    ULONG64 cdb_bytes = view.cdb_size < request.max_cdb ? view.cdb_size : request.max_cdb;

    protocol::fetched_command header{};
    header.tag = command->tag();
    header.timeout = view.timeout_value;
    header.cdb_length = view.cdb_size;
    header.data_out_length = view.data_out_length();
    header.data_in_length = view.data_in_length();
    header.queue_action = view.queue_attribute;
    header.queue_tag = view.queue_tag();
    auto* output = static_cast<PUCHAR>(buffers.output);
    RtlCopyMemory(output, &header, sizeof(header));
    RtlCopyMemory(output + sizeof(header), view.cdb_ptr, cdb_bytes);

    fetch_irp->IoStatus.Status = STATUS_SUCCESS;
    fetch_irp->IoStatus.Information = sizeof(header) + cdb_bytes;
    StorPortCompleteServiceIrp(host_adapter->device_extension(), fetch_irp);
    // Still under client_mutex, so a complete for this tag, which needs the
    // mutex, finds the command issued.
    InsertTailList(&issued_commands, &command->link);
}

pending_base* target_client::find_issued(ULONG64 tag) {
    for (PLIST_ENTRY entry = issued_commands.Flink; entry != &issued_commands; entry = entry->Flink) {
        pending_base* command = pending_base::from_link(entry);
        if (command->tag() == tag) return command;
    }
    return nullptr;
}

pending_base* target_client::take_issued(ULONG64 tag) {
    pending_base* command = find_issued(tag);
    if (command) RemoveEntryList(&command->link);
    return command;
}

VOID target_client::shutdown() {
    close_lists();
    // Commands already on their way through the worker's queue are failed
    // by deliver, which now sees closing.
    KeWaitForSingleObject(&idle_event, Executive, KernelMode, FALSE, nullptr);
}

VOID target_client::close_lists() {
    client_lists_guard lists(this);
    while (!IsListEmpty(&issued_commands))
        finish_command(pending_base::from_link(RemoveHeadList(&issued_commands)), command_result::device_not_connected);
    while (!IsListEmpty(&queued_commands))
        finish_command(pending_base::from_link(RemoveHeadList(&queued_commands)), command_result::device_not_connected);
    while (!IsListEmpty(&waiting_fetches)) {
        PIRP fetch_irp = irp_from_list_entry(RemoveHeadList(&waiting_fetches));
        fetch_irp->IoStatus.Status = STATUS_DEVICE_NOT_CONNECTED;
        fetch_irp->IoStatus.Information = 0;
        StorPortCompleteServiceIrp(host_adapter->device_extension(), fetch_irp);
    }
    closing = TRUE;
}

}  // namespace ostrel
