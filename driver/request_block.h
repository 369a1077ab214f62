// Completing a request block to Storport, used for every block the driver
// finishes: at once in HwStartIo, on the adapter worker, and for commands.
#pragma once

#include "driver/srb_view.h"

namespace ostrel {

// The view's block and status pointer are read before the block is handed
// back; the caller must not touch the block or its SRB extension afterwards.
inline VOID complete_request_block(PVOID device_extension, srb_view* view, UCHAR srb_status) {
    PVOID block = view->srb;
    *view->srb_status_ptr = srb_status;
    StorPortNotification(RequestComplete, device_extension, block);
}

}  // namespace ostrel
