// IRPs and the I/O manager's part in them: allocation with stack locations,
// IofCallDriver through the target driver's MajorFunction table, and
// IofCompleteRequest, which finishes a threaded device-control IRP the way
// the I/O manager does (status copied out, buffered output copied back, event
// set, IRP freed) or hands a host-built IRP to the host's completion routine.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/kernel/linux/kernel_internal.h"

using ostrel::kernel::detail::current_thread;
using ostrel::kernel::detail::violation;

namespace {

constexpr size_t remembered_completions = 4096;
// Driver Verifier's I/O rules, parameter 1.
constexpr ULONG_PTR completed_with_pending = 0x208;
constexpr ULONG_PTR information_overrun = 0x20F;

enum class irp_kind { allocated, threaded_device_control };

struct irp_record {
    irp_kind kind = irp_kind::allocated;
    ostrel::kernel::control::irp_completion completion = nullptr;
    void* completion_context = nullptr;
    ULONG method = METHOD_BUFFERED;
    PVOID output_buffer = nullptr;
    ULONG output_length = 0;
    bool completed = false;
    PIRP irp = nullptr;
};

struct irp_registry {
    std::mutex mutex;
    std::unordered_map<PIRP, irp_record> live;
    ostrel::kernel::control::retired_addresses retired{remembered_completions};  // freed, to name a second completion
};

irp_registry& registry() {
    static auto* instance = new irp_registry;
    return *instance;
}

PIRP allocate_irp(CCHAR stack_size, irp_kind kind, ostrel::kernel::control::irp_completion completion = nullptr,
                  void* completion_context = nullptr) {
    if (stack_size < 1) stack_size = 1;
    size_t bytes = sizeof(IRP) + sizeof(IO_STACK_LOCATION) * static_cast<size_t>(stack_size);
    auto* irp = static_cast<PIRP>(std::calloc(1, bytes));
    irp->Type = IO_TYPE_IRP;
    irp->Size = static_cast<USHORT>(bytes);
    irp->StackCount = stack_size;
    irp->CurrentLocation = static_cast<CHAR>(stack_size + 1);
    irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1) + stack_size;
    irp->IoStatus.Status = STATUS_PENDING;
    InitializeListHead(&irp->ThreadListEntry);
    auto& irps = registry();
    std::lock_guard lock(irps.mutex);
    irp_record record;
    record.kind = kind;
    record.irp = irp;
    record.completion = completion;
    record.completion_context = completion_context;
    irps.live[irp] = record;
    irps.retired.reuse(irp);
    return irp;
}

void free_irp(PIRP irp, const char* routine, const void* caller) {
    auto& irps = registry();
    {
        std::lock_guard lock(irps.mutex);
        auto found = irps.live.find(irp);
        if (found == irps.live.end()) {
            irps.mutex.unlock();
            violation(ostrel::kernel::control::driver_verifier_iomanager_violation, reinterpret_cast<ULONG_PTR>(irp),
                      "freeing an IRP that is not allocated", routine, caller);
        }
        irps.live.erase(found);
        irps.retired.retire(irp);
    }
    std::free(irp);
}

// The I/O manager's end of a threaded device-control IRP.
void finish_threaded_irp(PIRP irp, const irp_record& record, const void* caller) {
    if (record.method == METHOD_BUFFERED && !NT_ERROR(irp->IoStatus.Status) && irp->IoStatus.Information) {
        if (irp->IoStatus.Information > record.output_length)
            violation(ostrel::kernel::control::driver_verifier_iomanager_violation, information_overrun,
                      "a buffered IRP completed with more bytes of output than its output buffer holds",
                      "IofCompleteRequest", caller);
        std::memcpy(record.output_buffer, irp->AssociatedIrp.SystemBuffer, irp->IoStatus.Information);
    }
    if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
    std::free(irp->AssociatedIrp.SystemBuffer);
    if (irp->MdlAddress) IoFreeMdl(irp->MdlAddress);
    PKEVENT event = irp->UserEvent;
    free_irp(irp, "IofCompleteRequest", caller);
    if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

}  // namespace

extern "C" PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN) {
    return allocate_irp(StackSize, irp_kind::allocated);
}

extern "C" VOID NTAPI IoFreeIrp(PIRP Irp) {
    free_irp(Irp, "IoFreeIrp", KERNEL_CALLER());
}

extern "C" PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                                    ULONG InputBufferLength, PVOID OutputBuffer,
                                                    ULONG OutputBufferLength, BOOLEAN InternalDeviceIoControl,
                                                    PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock) {
    auto& self = current_thread();
    if (self.irql != PASSIVE_LEVEL)
        violation(ostrel::kernel::control::irql_not_less_or_equal, self.irql,
                  "IoBuildDeviceIoControlRequest above PASSIVE_LEVEL", "IoBuildDeviceIoControlRequest",
                  KERNEL_CALLER());
    if (ostrel::kernel::detail::consume_fault(ostrel::kernel::detail::fault_point::irp_build)) return nullptr;
    PIRP irp = allocate_irp(DeviceObject->StackSize, irp_kind::threaded_device_control);
    ULONG method = METHOD_FROM_CTL_CODE(IoControlCode);
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = IoControlCode;
    stack->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    stack->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    irp->UserEvent = Event;
    irp->UserIosb = IoStatusBlock;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = reinterpret_cast<PETHREAD>(KeGetCurrentThread());
    switch (method) {
    case METHOD_BUFFERED: {
        ULONG size = InputBufferLength > OutputBufferLength ? InputBufferLength : OutputBufferLength;
        if (size) {
            irp->AssociatedIrp.SystemBuffer = std::malloc(size);
            if (InputBuffer && InputBufferLength)
                std::memcpy(irp->AssociatedIrp.SystemBuffer, InputBuffer, InputBufferLength);
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (OutputBufferLength ? IRP_INPUT_OPERATION : 0);
        }
        irp->UserBuffer = OutputBuffer;
        break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        if (InputBufferLength) {
            irp->AssociatedIrp.SystemBuffer = std::malloc(InputBufferLength);
            std::memcpy(irp->AssociatedIrp.SystemBuffer, InputBuffer, InputBufferLength);
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        if (OutputBufferLength) {
            irp->MdlAddress = IoAllocateMdl(OutputBuffer, OutputBufferLength, FALSE, FALSE, nullptr);
            MmProbeAndLockPages(irp->MdlAddress, KernelMode, method == METHOD_IN_DIRECT ? IoReadAccess : IoWriteAccess);
        }
        break;
    default:
        stack->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
        break;
    }
    auto& irps = registry();
    std::lock_guard lock(irps.mutex);
    auto& record = irps.live[irp];
    record.method = method;
    record.output_buffer = OutputBuffer;
    record.output_length = OutputBufferLength;
    return irp;
}

extern "C" NTSTATUS NTAPI IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    auto& self = current_thread();
    if (self.irql > DISPATCH_LEVEL)
        violation(ostrel::kernel::control::irql_not_less_or_equal, self.irql, "IofCallDriver above DISPATCH_LEVEL",
                  "IofCallDriver", KERNEL_CALLER());
    {
        auto& irps = registry();
        std::lock_guard lock(irps.mutex);
        auto found = irps.live.find(Irp);
        if (found == irps.live.end() || found->second.completed) {
            irps.mutex.unlock();
            violation(ostrel::kernel::control::driver_verifier_iomanager_violation, reinterpret_cast<ULONG_PTR>(Irp),
                      "sending an IRP that is not allocated or was already completed", "IofCallDriver",
                      KERNEL_CALLER());
        }
    }
    if (--Irp->CurrentLocation <= 0)
        violation(ostrel::kernel::control::no_more_irp_stack_locations, reinterpret_cast<ULONG_PTR>(Irp),
                  "IofCallDriver with no stack location left for the next driver", "IofCallDriver", KERNEL_CALLER());
    PIO_STACK_LOCATION stack = --Irp->Tail.Overlay.CurrentStackLocation;
    stack->DeviceObject = DeviceObject;
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[stack->MajorFunction];
    return dispatch(DeviceObject, Irp);
}

extern "C" VOID NTAPI IofCompleteRequest(PIRP Irp, CCHAR) {
    const void* caller = KERNEL_CALLER();
    auto& self = current_thread();
    if (self.irql > DISPATCH_LEVEL)
        violation(ostrel::kernel::control::irql_not_less_or_equal, self.irql, "IofCompleteRequest above DISPATCH_LEVEL",
                  "IofCompleteRequest", caller);
    irp_record record;
    {
        auto& irps = registry();
        std::lock_guard lock(irps.mutex);
        auto found = irps.live.find(Irp);
        if (found == irps.live.end() || found->second.completed) {
            bool twice = (found != irps.live.end()) || irps.retired.retired(Irp);
            irps.mutex.unlock();
            violation(ostrel::kernel::control::multiple_irp_complete_requests, reinterpret_cast<ULONG_PTR>(Irp),
                      twice ? "completing an IRP that was already completed"
                            : "completing an IRP that the I/O manager never issued",
                      "IofCompleteRequest", caller);
        }
        found->second.completed = true;
        record = found->second;
    }
    if (Irp->IoStatus.Status == STATUS_PENDING)
        violation(ostrel::kernel::control::driver_verifier_iomanager_violation, completed_with_pending,
                  "completing an IRP with STATUS_PENDING", "IofCompleteRequest", caller);
    if (record.completion) {
        record.completion(Irp, record.completion_context);
        return;
    }
    if (record.kind == irp_kind::threaded_device_control) {
        finish_threaded_irp(Irp, record, caller);
        return;
    }
    // An IRP from IoAllocateIrp without a completion routine stays with
    // whoever allocated it; it frees it with IoFreeIrp.
}

namespace ostrel::kernel::control {

void set_irp_completion(PIRP irp, irp_completion routine, void* context) {
    auto& irps = registry();
    std::lock_guard lock(irps.mutex);
    auto& record = irps.live.at(irp);
    record.completion = routine;
    record.completion_context = context;
}

PIRP allocate_irp(CCHAR stack_size, irp_completion routine, void* context) {
    return ::allocate_irp(stack_size, irp_kind::allocated, routine, context);
}

size_t irps_outstanding() {
    auto& irps = registry();
    std::lock_guard lock(irps.mutex);
    return irps.live.size();
}

NTSTATUS invalid_device_request(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

void initialize_driver_object(PDRIVER_OBJECT driver) {
    for (auto& dispatch : driver->MajorFunction) dispatch = invalid_device_request;
}

}  // namespace ostrel::kernel::control
