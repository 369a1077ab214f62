// The SCSI request path: HwStartIo, the routing of a command to its client's
// worker, and the adapter-level requests run on the adapter worker.
#include "driver/adapter.h"
#include "driver/driver_routines.h"
#include "driver/request_block.h"
#include "driver/spin_lock_guard.h"
#include "driver/srb_extension.h"
#include "driver/target_client.h"

namespace ostrel {

namespace {

// Checks a command's address, then hands it to the worker of the client that
// owns the target. Never waits and allocates nothing: HwStartIo may run at
// DISPATCH_LEVEL on several processors at once.
VOID route_command(miniport_adapter* adapter, srb_extension* extension) {
    srb_view* view = &extension->view;
    UCHAR target_id = *view->target_id_ptr;
    if (*view->path_id_ptr != 0) return complete_request_block(adapter, view, SRB_STATUS_INVALID_PATH_ID);
    if (target_id >= max_targets) return complete_request_block(adapter, view, SRB_STATUS_INVALID_TARGET_ID);
    if (*view->lun_ptr != 0) return complete_request_block(adapter, view, SRB_STATUS_INVALID_LUN);
    if (view->cdb_size == 0) return complete_request_block(adapter, view, SRB_STATUS_INVALID_REQUEST);

    target_client* client;
    request_link* link = nullptr;
    {
        spin_lock_guard table(&adapter->table_lock);
        client = adapter->clients[target_id];
        // Taking the client reference under the lock keeps the client alive
        // from here until the command is completed, even if it is removed now.
        if (client) link = new (extension->link_space) request_link(client, view);
    }
    if (!link) return complete_request_block(adapter, view, SRB_STATUS_NO_DEVICE);
    client->worker.enqueue(&link->queue_link);
}

VOID queue_adapter_request(miniport_adapter* adapter, srb_extension* extension) {
    srb_view* view = &extension->view;
    if (!adapter->worker.has_thread()) return complete_request_block(adapter, view, SRB_STATUS_NO_DEVICE);
    auto* request = reinterpret_cast<adapter_request*>(extension->link_space);
    request->view = view;
    adapter->worker.enqueue(&request->queue_link);
}

}  // namespace

BOOLEAN HwStartIo(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb) {
    auto* adapter = miniport_adapter::from_extension(DeviceExtension);
    srb_extension* extension = srb_extension::of_block(Srb);
    srb_view* view = &extension->view;
    view->rebuild(Srb);

    if (view->addressed) {
        switch (view->function) {
        case SRB_FUNCTION_SHUTDOWN: break;  // ends clients, so it may block: the adapter worker runs it
        case SRB_FUNCTION_EXECUTE_SCSI: route_command(adapter, extension); return TRUE;
        case SRB_FUNCTION_FLUSH:
            // Nothing is cached here; SYNCHRONIZE CACHE reaches the program.
            complete_request_block(adapter, view, SRB_STATUS_SUCCESS);
            return TRUE;
        default: complete_request_block(adapter, view, SRB_STATUS_BAD_FUNCTION); return TRUE;
        }
    }
    queue_adapter_request(adapter, extension);
    return TRUE;
}

VOID run_adapter_request(PLIST_ENTRY item, PVOID context) {
    auto* adapter = static_cast<miniport_adapter*>(context);
    srb_view* view = adapter_request::from_queue_link(item)->view;
    UCHAR srb_status;
    switch (view->function) {
    case SRB_FUNCTION_SHUTDOWN:
        // Only the first one ends the clients; a program may attach again
        // afterwards, because the interface stays enabled.
        if (adapter->started) {
            adapter->started = FALSE;
            adapter->stop();
        }
        srb_status = SRB_STATUS_SUCCESS;
        break;
    case SRB_FUNCTION_POWER:
    case SRB_FUNCTION_PNP: srb_status = SRB_STATUS_SUCCESS; break;
    default: srb_status = SRB_STATUS_BAD_FUNCTION; break;
    }
    complete_request_block(adapter, view, srb_status);
}

}  // namespace ostrel
