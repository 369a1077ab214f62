// Service requests: HwProcessServiceRequest, the adapter's dispatch of the
// protocol's operations, and the life of clients (attach, detach, removal).
#include "driver/adapter.h"
#include "driver/driver_routines.h"
#include "driver/event_mutex.h"
#include "driver/spin_lock_guard.h"
#include "driver/target_client.h"
#include "protocol/ostrel_protocol.h"

namespace ostrel {

namespace protocol = ostrel_protocol;

namespace {

constexpr UCHAR only_path = 0;

PFILE_OBJECT file_object_of(PIRP irp) {
    return IoGetCurrentIrpStackLocation(irp)->FileObject;
}

}  // namespace

VOID HwProcessServiceRequest(PVOID DeviceExtension, PVOID Irp) {
    auto* adapter = miniport_adapter::from_extension(DeviceExtension);
    auto* irp = static_cast<PIRP>(Irp);
    service_buffers buffers = buffers_of(irp);
    ULONG output_length = buffers.output_length;
    NTSTATUS status = adapter->process_service_request(irp, buffers, output_length);
    if (status == STATUS_PENDING) return;  // a client's lists own it, or it is already completed
    irp->IoStatus.Information = output_length;
    irp->IoStatus.Status = status;
    StorPortCompleteServiceIrp(DeviceExtension, irp);
}

VOID HwCompleteServiceIrp(PVOID DeviceExtension) {
    // Nothing to do: the driver completes every service request itself, and
    // pended fetches when their client ends.
}

NTSTATUS miniport_adapter::process_service_request(PIRP irp, const service_buffers& buffers, ULONG& output_length) {
    NTSTATUS status = STATUS_SUCCESS;
    bool returns_no_output = true;
    if (buffers.input_length < protocol::minimum_input) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else {
        ULONG operation;
        RtlCopyMemory(&operation, buffers.input, sizeof(operation));
        PFILE_OBJECT file_object = file_object_of(irp);
        if (operation == protocol::attach) {
            status = attach(file_object);
        } else if (operation == protocol::detach) {
            status = detach(file_object);
        } else {
            event_mutex_guard table(&table_mutex);
            if (target_client* client = find_client(file_object)) {
                switch (operation) {
                case protocol::fetch: status = client->fetch(irp, buffers); break;
                case protocol::read_data:
                    status = client->read_data(buffers, output_length);
                    returns_no_output = false;
                    break;
                case protocol::complete: status = client->complete(buffers); break;
                default: status = STATUS_INVALID_DEVICE_REQUEST; break;
                }
            } else {
                status = STATUS_DEVICE_NOT_CONNECTED;
            }
        }
    }
    if (returns_no_output || !NT_SUCCESS(status)) output_length = 0;
    return status;
}

// With table_mutex held.
target_client* miniport_adapter::find_client(PFILE_OBJECT file_object) {
    for (target_client* client : clients)
        if (client && client->owner() == file_object) return client;
    return nullptr;
}

NTSTATUS miniport_adapter::attach(PFILE_OBJECT file_object) {
    {
        event_mutex_guard table(&table_mutex);
        if (find_client(file_object)) return STATUS_DEVICE_ALREADY_ATTACHED;
    }
    // Made without table_mutex: creating the client starts its worker.
    auto* client = new target_client(this, file_object);
    if (!client) return STATUS_INSUFFICIENT_RESOURCES;

    NTSTATUS status;
    {
        event_mutex_guard table(&table_mutex);
        status = register_client(client, file_object);
    }

    if (!NT_SUCCESS(status)) {
        delete client;  // joins its worker before the memory goes
        return status;
    }
    // Storport enumerates the new target, and the disk appears.
    StorPortNotification(BusChangeDetected, device_extension(), only_path);
    return status;
}

// With table_mutex held.
NTSTATUS miniport_adapter::register_client(target_client* client, PFILE_OBJECT file_object) {
    // The lookup in attach let table_mutex go: another attach on the same
    // handle may have registered in between.
    for (target_client* existing : clients)
        if (existing && existing->owner() == file_object) return STATUS_DEVICE_ALREADY_ATTACHED;

    ULONG index = 0;
    while (index < max_targets && clients[index]) ++index;
    if (index == max_targets) return STATUS_NO_MORE_ENTRIES;
    if (!client->worker.has_thread()) return STATUS_INSUFFICIENT_RESOURCES;

    client->target_id = index;
    NTSTATUS status = client->start();
    if (!NT_SUCCESS(status)) return status;
    spin_lock_guard table(&table_lock);
    clients[index] = client;
    return STATUS_SUCCESS;
}

NTSTATUS miniport_adapter::detach(PFILE_OBJECT file_object) {
    {
        event_mutex_guard table(&table_mutex);
        target_client* client = find_client(file_object);
        if (!client) return STATUS_DEVICE_NOT_CONNECTED;
        remove_client(client);
    }
    // Storport drops the target, and the disk disappears.
    StorPortNotification(BusChangeDetected, device_extension(), only_path);
    return STATUS_SUCCESS;
}

// With table_mutex held. Returns after every command routed to the client
// has been completed, every pended fetch failed and its worker joined.
VOID miniport_adapter::remove_client(target_client* client) {
    ULONG index = 0;
    while (clients[index] != client) ++index;
    {
        spin_lock_guard table(&table_lock);
        clients[index] = nullptr;  // HwStartIo routes nothing more to it
    }
    client->shutdown();
    delete client;
}

}  // namespace ostrel
