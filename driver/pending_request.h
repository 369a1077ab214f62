// pending_request: one SCSI command while it waits for the serving program,
// on exactly one of its client's lists (queued or issued). It lives in the
// SRB extension right after the command's request_link; its address is the
// command's tag in the protocol.
#pragma once

#include "driver/pool.h"
#include "driver/srb_view.h"

namespace ostrel {

class client_base;
class target_client;

class pending_base : public storport_owned {
public:
    pending_base(client_base* owner, srb_view* command_view);
    virtual ~pending_base() = default;
    // On the client's worker thread: hands the command to a waiting fetch,
    // queues it, or fails it when the client is closing.
    virtual VOID deliver() = 0;

    ULONG64 tag() const { return reinterpret_cast<ULONG_PTR>(this); }
    static pending_base* from_link(PLIST_ENTRY entry) { return CONTAINING_RECORD(entry, pending_base, link); }

    client_base* client;
    srb_view* view;
    LIST_ENTRY link;
};

class pending_request final : public pending_base {
public:
    pending_request(target_client* owner, srb_view* command_view);
    VOID deliver() override;

private:
    target_client* home_client;
};

static_assert(sizeof(pending_request) == 48);

// How a command ended, before it becomes an SrbStatus.
enum class command_result {
    success,
    device_busy,
    device_not_connected,
    check_condition,  // sense data, if any, is already in the block
    failure,
};

// Completes a command to the port driver: writes its SrbStatus, destroys its
// pending_request and request_link (which gives back the client reference),
// then notifies Storport. Callers hold the client's client_mutex and run
// either under table_mutex or on the client's worker thread, so the client,
// whose remover needs table_mutex and joins that worker before freeing it,
// outlives the call.
VOID finish_command(pending_base* command, command_result result);

}  // namespace ostrel
