// The adapter object: construction, destruction, start, stop and the copy of
// its device interface's link name.
#include "driver/adapter.h"

#include "driver/event_mutex.h"
#include "driver/target_client.h"

namespace ostrel {

namespace {

// The device interface class through which the serving program finds the
// adapter: {3d64181a-9697-4e38-908e-2fa01c85e437}.
constexpr GUID interface_class = {0x3d64181a, 0x9697, 0x4e38, {0x90, 0x8e, 0x2f, 0xa0, 0x1c, 0x85, 0xe4, 0x37}};

}  // namespace

adapter_base::adapter_base() : interface_guid(interface_class), interface_link{}, clients{}, started(FALSE) {
    KeInitializeSpinLock(&table_lock);
    initialize_event_mutex(&table_mutex);
}

adapter_base::~adapter_base() {
    if (interface_link.Buffer) pool_free(interface_link.Buffer);
    interface_link = {};
}

NTSTATUS miniport_adapter::start() {
    return STATUS_SUCCESS;
}

VOID miniport_adapter::stop() {
    event_mutex_guard table(&table_mutex);
    for (target_client* client : clients)
        if (client) remove_client(client);
}

VOID miniport_adapter::keep_interface_link(const UNICODE_STRING& name) {
    // Room for a terminator, which the name's Length does not count.
    auto* copy = static_cast<PWCH>(pool_allocate(name.Length + sizeof(WCHAR)));
    if (!copy) return;
    if (name.Length) RtlCopyMemory(copy, name.Buffer, name.Length);
    copy[name.Length / sizeof(WCHAR)] = 0;
    if (interface_link.Buffer) pool_free(interface_link.Buffer);
    interface_link.Buffer = copy;
    interface_link.Length = name.Length;
    interface_link.MaximumLength = name.Length;
}

}  // namespace ostrel
