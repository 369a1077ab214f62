// request_link: the work item that carries one SCSI command from HwStartIo
// to its client's worker thread. It lives in the SRB extension, right after
// the command's srb_view, and holds a reference on the client for as long as
// the command is not completed, so a client is never freed under one of its
// commands.
#pragma once

#include "driver/pool.h"
#include "driver/srb_view.h"

namespace ostrel {

class client_base;

class client_reference : public storport_owned {
public:
    // The caller holds the adapter's table_lock.
    explicit client_reference(client_base* referenced);
    // Gives the reference back, under the adapter's table_lock.
    virtual ~client_reference();
    virtual VOID run() = 0;

protected:
    client_base* client;
};

class request_link final : public client_reference {
public:
    request_link(client_base* referenced, srb_view* command_view);
    // On the client's worker thread: builds the command's pending_request in
    // the space after the link and delivers it. The link may be destroyed
    // by then.
    VOID run() override;

    static request_link* from_queue_link(PLIST_ENTRY entry) {
        return CONTAINING_RECORD(entry, request_link, queue_link);
    }

    LIST_ENTRY queue_link;
    srb_view* view;
};

static_assert(sizeof(request_link) == 40);

}  // namespace ostrel
