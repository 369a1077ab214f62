// miniport_adapter: the virtual adapter, constructed in place in the hardware
// device extension by HwFindAdapter and destroyed in place by
// HwFreeAdapterResources.
#pragma once

#include "driver/pool.h"
#include "driver/service_buffers.h"
#include "driver/worker_thread.h"

namespace ostrel {

class target_client;

inline constexpr ULONG max_targets = 16;  // path 0, targets 0 to 15, LUN 0 each

class adapter_base : public storport_owned {
public:
    // Frees the copy of the interface link; the worker then runs what is
    // left in its queue and its thread ends. An adapter that served stops
    // its worker before this (HwFreeAdapterResources): a queued request
    // would otherwise run on an adapter already part destroyed.
    virtual ~adapter_base();
    virtual NTSTATUS start() = 0;
    // Ends every client. PASSIVE_LEVEL.
    virtual VOID stop() = 0;
    // One service request; returns STATUS_PENDING when the IRP now belongs
    // to a client's lists or was already completed. May lower output_length.
    virtual NTSTATUS process_service_request(PIRP irp, const service_buffers& buffers, ULONG& output_length) = 0;

    worker_thread worker;  // adapter-level requests, priority 8
    GUID interface_guid;
    UNICODE_STRING interface_link;        // the driver's own pool copy; empty until registration
    target_client* clients[max_targets];  // index = target id; null = free
    KSPIN_LOCK table_lock;  // over clients entries read for routing, set or cleared, and outstanding counts
    KEVENT table_mutex;     // over attach, detach, stop and every service request
    BOOLEAN started;

protected:
    adapter_base();
};

class miniport_adapter final : public adapter_base {
public:
    miniport_adapter() = default;

    NTSTATUS start() override;
    VOID stop() override;
    NTSTATUS process_service_request(PIRP irp, const service_buffers& buffers, ULONG& output_length) override;

    static miniport_adapter* from_extension(PVOID device_extension) {
        return static_cast<miniport_adapter*>(device_extension);
    }
    // The adapter is the device extension: what Storport routines take.
    PVOID device_extension() { return this; }

    // Replaces interface_link with a pool copy of `name`; leaves it as it
    // was when the copy cannot be allocated.
    VOID keep_interface_link(const UNICODE_STRING& name);

private:
    target_client* find_client(PFILE_OBJECT file_object);  // with table_mutex held
    NTSTATUS attach(PFILE_OBJECT file_object);
    NTSTATUS detach(PFILE_OBJECT file_object);
    NTSTATUS register_client(target_client* client, PFILE_OBJECT file_object);
    VOID remove_client(target_client* client);
};

// DeviceExtensionSize in the registration.
inline constexpr ULONG device_extension_size = 296;
static_assert(sizeof(miniport_adapter) == device_extension_size);

}  // namespace ostrel
