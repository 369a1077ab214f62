#include "tests/platform/port/test_miniport.h"

#include <algorithm>
#include <cstring>

namespace ostrel::platform::testing::test_miniport {
namespace {

constexpr uint8_t inquiry_opcode = 0x12;
constexpr uint8_t report_luns_opcode = 0xA0;
constexpr UCHAR check_condition = 0x02;
constexpr size_t fixed_sense_length = 18;

// The device extension.
struct adapter {
    KSPIN_LOCK queue_lock;
    LIST_ENTRY queue;          // commands for the worker
    LIST_ENTRY held;           // opcode_hold commands
    KEVENT wake;
    HANDLE worker;
    LONG stopping;  // changed and read atomically
    KSPIN_LOCK completion_lock;  // held while completing from the worker
    UNICODE_STRING link;
    PIRP pended;
    PVOID leaked;
};

// The SRB extension.
struct command_link {
    LIST_ENTRY entry;
    PVOID srb;
};

behaviour current;
log journal;
PDRIVER_DISPATCH port_cleanup = nullptr;
PDRIVER_UNLOAD port_unload = nullptr;

// Uniform access to what both request-block forms carry.
struct view {
    PVOID srb;
    bool extended;
    UCHAR function;
    UCHAR target, lun;
    ULONG flags;
    PUCHAR cdb;
    ULONG cdb_length;
    PUCHAR data;
    ULONG* data_length;
    PUCHAR data_in;       // a bidirectional extension's buffer, else data
    ULONG* data_in_length;
    UCHAR* scsi_status;
    UCHAR* sense_length;
    PUCHAR sense;
    UCHAR* srb_status;
    command_link* link;
};

view read_view(PSCSI_REQUEST_BLOCK block) {
    view v{};
    v.srb = block;
    v.srb_status = &block->SrbStatus;
    if (block->Function != SRB_FUNCTION_STORAGE_REQUEST_BLOCK) {
        v.function = block->Function;
        v.target = block->TargetId;
        v.lun = block->Lun;
        v.flags = block->SrbFlags;
        v.cdb = block->Cdb;
        v.cdb_length = block->CdbLength;
        v.data = v.data_in = static_cast<PUCHAR>(block->DataBuffer);
        v.data_length = v.data_in_length = &block->DataTransferLength;
        v.scsi_status = &block->ScsiStatus;
        v.sense_length = &block->SenseInfoBufferLength;
        v.sense = static_cast<PUCHAR>(block->SenseInfoBuffer);
        v.link = static_cast<command_link*>(block->SrbExtension);
        return v;
    }
    auto* srb = reinterpret_cast<PSTORAGE_REQUEST_BLOCK>(block);
    v.extended = true;
    v.function = static_cast<UCHAR>(srb->SrbFunction);
    v.flags = srb->SrbFlags;
    auto* address = reinterpret_cast<PSTOR_ADDR_BTL8>(reinterpret_cast<PUCHAR>(srb) + srb->AddressOffset);
    v.target = address->Target;
    v.lun = address->Lun;
    v.data = v.data_in = static_cast<PUCHAR>(srb->DataBuffer);
    v.data_length = v.data_in_length = &srb->DataTransferLength;
    v.link = static_cast<command_link*>(srb->MiniportContext);
    for (ULONG i = 0; i < srb->NumSrbExData; ++i) {
        auto* ex = reinterpret_cast<PSRBEX_DATA>(reinterpret_cast<PUCHAR>(srb) + srb->SrbExDataOffset[i]);
        if (ex->Type == SrbExDataTypeScsiCdb16) {
            auto* c = reinterpret_cast<PSRBEX_DATA_SCSI_CDB16>(ex);
            v.cdb = c->Cdb, v.cdb_length = c->CdbLength, v.scsi_status = &c->ScsiStatus;
            v.sense_length = &c->SenseInfoBufferLength, v.sense = static_cast<PUCHAR>(c->SenseInfoBuffer);
        } else if (ex->Type == SrbExDataTypeScsiCdb32) {
            auto* c = reinterpret_cast<PSRBEX_DATA_SCSI_CDB32>(ex);
            v.cdb = c->Cdb, v.cdb_length = c->CdbLength, v.scsi_status = &c->ScsiStatus;
            v.sense_length = &c->SenseInfoBufferLength, v.sense = static_cast<PUCHAR>(c->SenseInfoBuffer);
        } else if (ex->Type == SrbExDataTypeScsiCdbVar) {
            auto* c = reinterpret_cast<PSRBEX_DATA_SCSI_CDB_VAR>(ex);
            v.cdb = c->Cdb, v.cdb_length = c->CdbLength, v.scsi_status = &c->ScsiStatus;
            v.sense_length = &c->SenseInfoBufferLength, v.sense = static_cast<PUCHAR>(c->SenseInfoBuffer);
        } else if (ex->Type == SrbExDataTypeBidirectional) {
            auto* b = reinterpret_cast<PSRBEX_DATA_BIDIRECTIONAL>(ex);
            v.data_in = static_cast<PUCHAR>(b->DataInBuffer);
            v.data_in_length = &b->DataInTransferLength;
        }
    }
    return v;
}

void complete(adapter* self, const view& v, UCHAR status) {
    *v.srb_status = status;
    StorPortNotification(RequestComplete, self, v.srb);
}

void fill_inquiry(PUCHAR data, ULONG length) {
    uint8_t inquiry[36] = {0x00, 0x00, 0x06, 0x02, 31, 0, 0, 0x02};
    std::memcpy(inquiry + 8, "OSTRTEST", 8);
    std::memcpy(inquiry + 16, "Test miniport   ", 16);
    std::memcpy(inquiry + 32, "0001", 4);
    std::memcpy(data, inquiry, length < 36 ? length : 36);
}

// Plays the target and finishes the command (not for hold and rendezvous).
void execute(adapter* self, const view& v) {
    if (v.function != SRB_FUNCTION_EXECUTE_SCSI) {
        complete(self, v, SRB_STATUS_SUCCESS);
        return;
    }
    // Looked up without inserting: several threads run here at once.
    static const std::vector<uint8_t> no_luns;
    auto listed = current.extra_luns.find(v.target);
    const auto& luns = listed == current.extra_luns.end() ? no_luns : listed->second;
    bool unit_present = v.lun == 0 || std::find(luns.begin(), luns.end(), v.lun) != luns.end();
    if (!current.present_targets.count(v.target) || !unit_present) {
        complete(self, v, SRB_STATUS_SELECTION_TIMEOUT);
        return;
    }
    switch (v.cdb[0]) {
        case inquiry_opcode:
            fill_inquiry(v.data_in, *v.data_in_length);
            if (*v.data_in_length > 36) *v.data_in_length = 36;
            break;
        case report_luns_opcode: {
            std::vector<uint8_t> reported = {0};
            reported.insert(reported.end(), luns.begin(), luns.end());
            std::vector<uint8_t> list(8 + 8 * reported.size(), 0);
            list[3] = static_cast<uint8_t>(8 * reported.size());
            for (size_t i = 0; i < reported.size(); ++i) list[8 + 8 * i + 1] = reported[i];
            ULONG n = *v.data_in_length < list.size() ? *v.data_in_length : static_cast<ULONG>(list.size());
            std::memcpy(v.data_in, list.data(), n);
            *v.data_in_length = n;
            break;
        }
        case opcode_echo: {
            ULONG out = (v.flags & SRB_FLAGS_DATA_OUT) ? *v.data_length : 0;
            std::vector<uint8_t> data_out(v.data, v.data + out);
            ULONG in = *v.data_in_length > current.shorten_by ? *v.data_in_length - current.shorten_by : 0;
            for (ULONG i = 0; i < in; ++i) v.data_in[i] = i < out ? data_out[out - 1 - i] : 0xEE;
            *v.data_in_length = in;
            break;
        }
        case opcode_check: {
            uint8_t sense[fixed_sense_length] = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20, 0x00};
            *v.scsi_status = check_condition;
            ULONG n = *v.sense_length < fixed_sense_length ? *v.sense_length : fixed_sense_length;
            std::memcpy(v.sense, sense, n);
            *v.sense_length = static_cast<UCHAR>(n);
            *v.data_length = 0;
            // As the ostrel driver completes it: no AUTOSENSE_VALID, the sense
            // told by ScsiStatus and SenseInfoBufferLength alone.
            complete(self, v, SRB_STATUS_PHASE_SEQUENCE_FAILURE);
            return;
        }
        default:
            break;
    }
    complete(self, v, SRB_STATUS_SUCCESS);
}

thread_local int completion_locks_held = 0;

KIRQL lock_completions(adapter* self) {
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&self->completion_lock);
    journal.completion_lock_holders.fetch_add(1);
    ++completion_locks_held;
    return old;
}

void unlock_completions(adapter* self, KIRQL old) {
    --completion_locks_held;
    journal.completion_lock_holders.fetch_sub(1);
    KeReleaseSpinLock(&self->completion_lock, old);
}

void finish_held(adapter* self, UCHAR status);

VOID worker(PVOID context) {
    auto* self = static_cast<adapter*>(context);
    KeSetPriorityThread(KeGetCurrentThread(), 20);
    for (;;) {
        KeWaitForSingleObject(&self->wake, Executive, KernelMode, FALSE, nullptr);
        for (;;) {
            KIRQL old = KeAcquireSpinLockRaiseToDpc(&self->queue_lock);
            PLIST_ENTRY entry = IsListEmpty(&self->queue) ? nullptr : RemoveHeadList(&self->queue);
            KeReleaseSpinLock(&self->queue_lock, old);
            if (!entry) break;
            auto* link = CONTAINING_RECORD(entry, command_link, entry);
            view v = read_view(static_cast<PSCSI_REQUEST_BLOCK>(link->srb));
            // Completed with a lock of the miniport held, as drivers do.
            old = lock_completions(self);
            execute(self, v);
            unlock_completions(self, old);
        }
        if (std::atomic_ref<LONG>(self->stopping).load(std::memory_order_acquire)) break;
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void enqueue(adapter* self, LIST_ENTRY* list, command_link* link) {
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&self->queue_lock);
    InsertTailList(list, &link->entry);
    KeReleaseSpinLock(&self->queue_lock, old);
}

BOOLEAN passive_initialize(PVOID) {
    std::lock_guard lock(journal.mutex);
    journal.passive_irql = KeGetCurrentIrql();
    return TRUE;
}

BOOLEAN hw_initialize(PVOID extension) {
    {
        std::lock_guard lock(journal.mutex);
        journal.initialize_irql = KeGetCurrentIrql();
    }
    if (current.passive_initialization && !StorPortEnablePassiveInitialization(extension, passive_initialize))
        return FALSE;
    return current.initialize ? TRUE : FALSE;
}

ULONG find_adapter(PVOID extension, PVOID hw_context, PVOID, PVOID lower_device, PCHAR,
                   PPORT_CONFIGURATION_INFORMATION config, PBOOLEAN) {
    auto* bytes = static_cast<PUCHAR>(extension);
    {
        std::lock_guard lock(journal.mutex);
        journal.find_irql = KeGetCurrentIrql();
        journal.config_seen = *config;
        journal.hw_context = hw_context;
        journal.lower_device = lower_device;
        journal.extension_size_seen = config->DeviceExtensionSize;
        journal.extension_zeroed = true;
        for (ULONG i = 0; i < config->DeviceExtensionSize; ++i) journal.extension_zeroed &= bytes[i] == 0;
    }
    if (!current.find_adapter) return SP_RETURN_NOT_FOUND;
    config->MaximumTransferLength = 0x100000;
    config->NumberOfBuses = 1;
    config->MaximumNumberOfTargets = 16;
    config->MaximumNumberOfLogicalUnits = 4;
    config->SynchronizationModel = current.full_duplex ? StorSynchronizeFullDuplex : StorSynchronizeHalfDuplex;
    config->VirtualDevice = TRUE;
    if (config->Dma64BitAddresses == SCSI_DMA64_SYSTEM_SUPPORTS_64)
        config->Dma64BitAddresses = SCSI_DMA64_MINIPORT_FULL64BIT_SUPPORTED;

    auto* self = static_cast<adapter*>(extension);
    KeInitializeSpinLock(&self->queue_lock);
    KeInitializeSpinLock(&self->completion_lock);
    InitializeListHead(&self->queue);
    InitializeListHead(&self->held);
    KeInitializeEvent(&self->wake, SynchronizationEvent, FALSE);
    if (current.leak_pool) self->leaked = ExAllocatePoolWithTag(NonPagedPoolNx, 96, pool_tag);
    if (current.defer_completions) {
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
        if (!NT_SUCCESS(PsCreateSystemThread(&self->worker, 0, &attributes, nullptr, nullptr, worker, self)))
            return SP_RETURN_NOT_FOUND;
    }
    IoRegisterDeviceInterface(static_cast<PDEVICE_OBJECT>(hw_context), &interface_class, nullptr, &self->link);
    IoSetDeviceInterfaceState(&self->link, TRUE);
    return SP_RETURN_FOUND;
}

BOOLEAN start_io(PVOID extension, PSCSI_REQUEST_BLOCK block) {
    auto* self = static_cast<adapter*>(extension);
    view v = read_view(block);
    start_record seen;
    seen.irql = KeGetCurrentIrql();
    seen.thread = std::this_thread::get_id();
    seen.address = block;
    size_t length = v.extended ? reinterpret_cast<PSTORAGE_REQUEST_BLOCK>(block)->SrbLength : sizeof(SCSI_REQUEST_BLOCK);
    seen.block.assign(reinterpret_cast<PUCHAR>(block), reinterpret_cast<PUCHAR>(block) + length);
    auto* context = reinterpret_cast<PUCHAR>(v.link);
    seen.srb_extension_zeroed = true;
    for (ULONG i = 0; i < srb_extension_size; ++i) seen.srb_extension_zeroed &= context[i] == 0;
    if (v.cdb) seen.cdb.assign(v.cdb, v.cdb + v.cdb_length);
    if ((v.flags & SRB_FLAGS_DATA_OUT) && v.data) seen.data_out.assign(v.data, v.data + *v.data_length);
    {
        std::lock_guard lock(journal.mutex);
        journal.starts.push_back(std::move(seen));
    }
    v.link->srb = block;
    int inside = journal.inside_start.fetch_add(1) + 1;
    int most = journal.most_inside_start.load();
    while (inside > most && !journal.most_inside_start.compare_exchange_weak(most, inside)) {
    }
    UCHAR opcode = v.function == SRB_FUNCTION_EXECUTE_SCSI && v.cdb ? v.cdb[0] : 0;
    if (opcode == opcode_rendezvous) {
        // Full duplex: the other submitter must get in while this one is inside.
        auto give_up = std::chrono::steady_clock::now() + current.rendezvous_limit;
        while (journal.most_inside_start.load() < current.rendezvous && std::chrono::steady_clock::now() < give_up)
            __builtin_ia32_pause();
    }
    journal.inside_start.fetch_sub(1);
    if (opcode == opcode_hold) {
        enqueue(self, &self->held, v.link);
        journal.held.fetch_add(1);
        return TRUE;
    }
    if (opcode == opcode_complete_twice) {
        complete(self, v, SRB_STATUS_SUCCESS);
        complete(self, v, SRB_STATUS_SUCCESS);
        return TRUE;
    }
    if (opcode == opcode_complete_locked) {
        KIRQL old = lock_completions(self);
        complete(self, v, SRB_STATUS_SUCCESS);
        unlock_completions(self, old);
        return TRUE;
    }
    if (opcode == opcode_return_locked) {
        KeAcquireSpinLockAtDpcLevel(&self->completion_lock);
        complete(self, v, SRB_STATUS_SUCCESS);
        return TRUE;
    }
    if (current.defer_completions && self->worker) {
        enqueue(self, &self->queue, v.link);
        KeSetEvent(&self->wake, IO_NO_INCREMENT, FALSE);
        return TRUE;
    }
    execute(self, v);
    return TRUE;
}

BOOLEAN reset_bus(PVOID, ULONG) {
    return TRUE;
}

SCSI_ADAPTER_CONTROL_STATUS adapter_control(PVOID, SCSI_ADAPTER_CONTROL_TYPE type, PVOID parameters) {
    {
        std::lock_guard lock(journal.mutex);
        journal.controls.push_back(type);
        journal.control_irql = KeGetCurrentIrql();
    }
    if (type == ScsiQuerySupportedControlTypes) {
        auto* list = static_cast<PSCSI_SUPPORTED_CONTROL_TYPE_LIST>(parameters);
        for (ULONG i = 0; i < list->MaxControlType; ++i)
            list->SupportedTypeList[i] =
                current.adapter_control && (i == ScsiQuerySupportedControlTypes || i == ScsiStopAdapter || i == ScsiRestartAdapter);
        return ScsiAdapterControlSuccess;
    }
    return ScsiAdapterControlSuccess;
}

void finish_held(adapter* self, UCHAR status) {
    for (;;) {
        KIRQL old = KeAcquireSpinLockRaiseToDpc(&self->queue_lock);
        PLIST_ENTRY entry = IsListEmpty(&self->held) ? nullptr : RemoveHeadList(&self->held);
        KeReleaseSpinLock(&self->queue_lock, old);
        if (!entry) return;
        view v = read_view(static_cast<PSCSI_REQUEST_BLOCK>(CONTAINING_RECORD(entry, command_link, entry)->srb));
        journal.held.fetch_sub(1);
        complete(self, v, status);
    }
}

VOID free_adapter_resources(PVOID extension) {
    auto* self = static_cast<adapter*>(extension);
    {
        std::lock_guard lock(journal.mutex);
        journal.free_irql = KeGetCurrentIrql();
        ++journal.free_calls;
    }
    if (!current.leak_pool && self->leaked) ExFreePoolWithTag(self->leaked, pool_tag);
    if (self->pended) complete_pended(extension, STATUS_DEVICE_NOT_CONNECTED);
    if (self->worker && current.finish_held_at_free) {
        KIRQL old = KeAcquireSpinLockRaiseToDpc(&self->queue_lock);
        while (!IsListEmpty(&self->held)) {
            InsertTailList(&self->queue, RemoveHeadList(&self->held));
            journal.held.fetch_sub(1);
        }
        KeReleaseSpinLock(&self->queue_lock, old);
        KeSetEvent(&self->wake, IO_NO_INCREMENT, FALSE);
    }
    if (self->worker) {
        std::atomic_ref<LONG>(self->stopping).store(1, std::memory_order_release);
        KeSetEvent(&self->wake, IO_NO_INCREMENT, FALSE);
        PVOID thread;
        if (NT_SUCCESS(ObReferenceObjectByHandle(self->worker, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread,
                                                 nullptr))) {
            KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
            ObDereferenceObject(thread);
        }
        ZwClose(self->worker);
        self->worker = nullptr;
    }
    if (self->link.Length) {
        IoSetDeviceInterfaceState(&self->link, FALSE);
        RtlFreeUnicodeString(&self->link);
    }
}

VOID process_service_request(PVOID extension, PVOID irp_pointer) {
    auto* self = static_cast<adapter*>(extension);
    auto* irp = static_cast<PIRP>(irp_pointer);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    service_record seen;
    seen.irql = KeGetCurrentIrql();
    seen.code = stack->Parameters.DeviceIoControl.IoControlCode;
    seen.input_length = stack->Parameters.DeviceIoControl.InputBufferLength;
    seen.output_length = stack->Parameters.DeviceIoControl.OutputBufferLength;
    if (buffer) seen.input.assign(buffer, buffer + seen.input_length);
    seen.file = stack->FileObject;
    {
        std::lock_guard lock(journal.mutex);
        journal.services.push_back(seen);
    }
    uint8_t op = seen.input.empty() ? 0 : seen.input[0];
    if (op == service_pend) {
        self->pended = irp;
        return;
    }
    if (op == service_announce) StorPortNotification(BusChangeDetected, extension, 0);
    if (op == service_release_held) {
        KIRQL old = lock_completions(self);
        finish_held(self, SRB_STATUS_SUCCESS);
        unlock_completions(self, old);
    }
    if (op == service_cancel && self->pended && IoGetCurrentIrpStackLocation(self->pended)->FileObject == seen.file)
        complete_pended(extension, STATUS_CANCELLED);
    ULONG_PTR n = seen.input_length < seen.output_length ? seen.input_length : seen.output_length;
    if (op == service_cancel) n = 0;
    else if (current.service_information != ~ULONG_PTR(0)) n = current.service_information;
    for (ULONG_PTR i = 0; i < n && i < seen.input_length; ++i) buffer[i] = static_cast<UCHAR>(~seen.input[i]);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = n;
    StorPortCompleteServiceIrp(extension, irp);
    if (op == service_complete_twice) StorPortCompleteServiceIrp(extension, irp);
}

VOID complete_service_irp(PVOID) {}

// The driver's IRP_MJ_CLEANUP hook: it sends itself a service request naming
// the closing file, which ends that file's pended request, then passes the
// cleanup on to the port's routine.
NTSTATUS cleanup_hook(PDEVICE_OBJECT device, PIRP irp) {
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    {
        std::lock_guard lock(journal.mutex);
        journal.cleanups.push_back(file);
    }
    UCHAR request[8] = {service_cancel};
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK status{};
    PIRP own = IoBuildDeviceIoControlRequest(IOCTL_MINIPORT_PROCESS_SERVICE_IRP, device, request, sizeof request,
                                             nullptr, 0, FALSE, &done, &status);
    if (own) {
        IoGetNextIrpStackLocation(own)->FileObject = file;
        if (IoCallDriver(device, own) == STATUS_PENDING)
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
    return port_cleanup(device, irp);
}

VOID unload_wrapper(PDRIVER_OBJECT driver) {
    {
        std::lock_guard lock(journal.mutex);
        ++journal.unload_wrapper_calls;
    }
    port_unload(driver);
}

}  // namespace

int completion_locks_held_here() {
    return completion_locks_held;
}

behaviour& settings() {
    return current;
}

log& record() {
    return journal;
}

void reset() {
    current = behaviour{};
    std::lock_guard lock(journal.mutex);
    journal.starts.clear();
    journal.services.clear();
    journal.controls.clear();
    journal.cleanups.clear();
    journal.config_seen = {};
    journal.hw_context = journal.lower_device = nullptr;
    journal.extension_zeroed = false;
    journal.extension_size_seen = 0;
    journal.find_irql = journal.initialize_irql = journal.passive_irql = journal.free_irql = journal.control_irql = 0xFF;
    journal.free_calls = journal.unload_wrapper_calls = 0;
    journal.inside_start = journal.most_inside_start = journal.held = 0;
    journal.completion_lock_holders = 0;
}

NTSTATUS driver_entry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path) {
    VIRTUAL_HW_INITIALIZATION_DATA data{};
    data.HwInitializationDataSize = current.init_data_size;
    data.AdapterInterfaceType = Internal;
    data.HwInitialize = hw_initialize;
    data.HwStartIo = start_io;
    data.HwFindAdapter = find_adapter;
    data.HwResetBus = reset_bus;
    data.DeviceExtensionSize = sizeof(adapter);
    data.SrbExtensionSize = srb_extension_size;
    data.MapBuffers = STOR_MAP_ALL_BUFFERS_INCLUDING_READ_WRITE;
    data.TaggedQueuing = TRUE;
    data.AutoRequestSense = TRUE;
    data.MultipleRequestPerLu = TRUE;
    data.HwAdapterControl = adapter_control;
    data.HwFreeAdapterResources = free_adapter_resources;
    data.HwProcessServiceRequest = process_service_request;
    data.HwCompleteServiceIrp = complete_service_irp;
    data.FeatureSupport = STOR_FEATURE_VIRTUAL_MINIPORT | STOR_FEATURE_DEVICE_NAME_NO_SUFFIX;
    data.SrbTypeFlags = current.srb_type_flags;
    data.AddressTypeFlags = ADDRESS_TYPE_FLAG_BTL8;
    UNICODE_STRING path = *registry_path;
    NTSTATUS status = StorPortInitialize(driver, &path, reinterpret_cast<PHW_INITIALIZATION_DATA>(&data), nullptr);
    if (current.hook_cleanup) {
        port_cleanup = driver->MajorFunction[IRP_MJ_CLEANUP];
        driver->MajorFunction[IRP_MJ_CLEANUP] = cleanup_hook;
    }
    port_unload = driver->DriverUnload;
    if (port_unload) driver->DriverUnload = unload_wrapper;
    return status;
}

void release_held(PVOID device_extension, UCHAR srb_status) {
    finish_held(static_cast<adapter*>(device_extension), srb_status);
}

void complete_pended(PVOID device_extension, NTSTATUS status) {
    auto* self = static_cast<adapter*>(device_extension);
    PIRP irp = self->pended;
    self->pended = nullptr;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    StorPortCompleteServiceIrp(device_extension, irp);
}

}  // namespace ostrel::platform::testing::test_miniport
