// The SRB extension: all per-command state, in memory Storport gives with
// every request block, so a command costs no allocation.
#pragma once

#include "driver/pending_request.h"
#include "driver/request_link.h"
#include "driver/srb_view.h"

namespace ostrel {

// What the link space holds for an adapter-level request: a plain queue link
// for the adapter worker and the view it belongs to.
struct adapter_request {
    LIST_ENTRY queue_link;
    srb_view* view;

    static adapter_request* from_queue_link(PLIST_ENTRY entry) {
        return CONTAINING_RECORD(entry, adapter_request, queue_link);
    }
};

struct srb_extension {
    srb_view view;
    alignas(request_link) UCHAR link_space[sizeof(request_link)];
    alignas(pending_request) UCHAR pending_space[sizeof(pending_request)];

    // The legacy block's SrbExtension, or the extended block's MiniportContext.
    static srb_extension* of_block(PVOID block) {
        auto* header = static_cast<PSTORAGE_REQUEST_BLOCK_HEADER>(block);
        PVOID extension = header->Function == SRB_FUNCTION_STORAGE_REQUEST_BLOCK
                              ? static_cast<PSTORAGE_REQUEST_BLOCK>(block)->MiniportContext
                              : static_cast<PSCSI_REQUEST_BLOCK>(block)->SrbExtension;
        return static_cast<srb_extension*>(extension);
    }
    // The view is the extension's first member.
    static srb_extension* of_view(srb_view* view) { return reinterpret_cast<srb_extension*>(view); }

    request_link* link() { return reinterpret_cast<request_link*>(link_space); }
    pending_request* pending() { return reinterpret_cast<pending_request*>(pending_space); }
};

static_assert(offsetof(srb_extension, view) == 0);
static_assert(offsetof(srb_extension, link_space) == 208);
static_assert(offsetof(srb_extension, pending_space) == 248);
static_assert(sizeof(adapter_request) <= sizeof(request_link));
// SrbExtensionSize in the registration.
inline constexpr ULONG srb_extension_size = 296;
static_assert(sizeof(srb_extension) == srb_extension_size);

}  // namespace ostrel
