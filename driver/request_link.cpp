// The client reference that every routed command holds, and the work item
// that delivers the command on the client's worker.
#include "driver/request_link.h"

#include "driver/adapter.h"
#include "driver/spin_lock_guard.h"
#include "driver/srb_extension.h"
#include "driver/target_client.h"

namespace ostrel {

client_reference::client_reference(client_base* referenced) : client(referenced) {
    if (++client->outstanding == 1) KeClearEvent(&client->idle_event);
}

client_reference::~client_reference() {
    spin_lock_guard table(&client->base_adapter->table_lock);
    // Once idle_event is set the client's remover may go on to free it.
    if (--client->outstanding == 0) KeSetEvent(&client->idle_event, IO_NO_INCREMENT, FALSE);
}

request_link::request_link(client_base* referenced, srb_view* command_view)
    : client_reference(referenced), queue_link{}, view(command_view) {}

VOID request_link::run() {
    pending_base* command = client->make_pending(view, srb_extension::of_view(view)->pending_space);
    command->deliver();
}

}  // namespace ostrel
