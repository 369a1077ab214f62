// The I/O manager's part: file objects on an adapter's device, and
// device-control requests built as the I/O manager builds them for
// METHOD_BUFFERED (one system buffer of max(input, output) bytes, the input
// copied in, Information bytes copied out at completion). Every IRP goes
// through the driver object's MajorFunction table, so a driver's hooks run.
// The port's IRP_MJ_DEVICE_CONTROL routine hands service requests to the
// miniport, and StorPortCompleteServiceIrp completes them.
#include <cstring>
#include <stdexcept>

#include "platform/port/port_state.h"
#include "platform/shared/hop_trace.h"

namespace ostrel::port {
namespace {

constexpr ULONG_PTR information_overrun = 0x20F;

// A synchronous IRP of the host's own (create, cleanup, close).
struct simple_irp {
    signal_counter done;
    NTSTATUS status = STATUS_PENDING;
};

void simple_irp_completed(PIRP irp, void* context) {
    auto* waiter = static_cast<simple_irp*>(context);
    waiter->status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    waiter->done.bump();
}

// The completion the ticket waits on and what the I/O manager keeps of the
// request, in one allocation (a device connection makes one per exchange).
struct ioctl_request : completion_state<service_result> {
    std::shared_ptr<open_file> file;
    ULONG output_length = 0;
    std::shared_ptr<ioctl_request> in_flight;  // itself, from IoCallDriver until the IRP completes
};

// The system buffer is the result's output vector itself, of exactly
// max(input, output) bytes: the Information bytes the I/O manager copies
// back are already where the caller reads them, so completing cuts the
// vector to them instead of copying (a large read's data is copied once
// less). Its capacity stays the buffer's size.
void ioctl_completed(PIRP irp, void* context) {
    ostrel::hop_trace::mark(ostrel::hop_trace::hop::reply_ready);
    const std::shared_ptr<ioctl_request> request = std::move(static_cast<ioctl_request*>(context)->in_flight);
    auto& result = request->result;
    result.status = irp->IoStatus.Status;
    result.information = irp->IoStatus.Information;
    if (!NT_ERROR(result.status) && result.information > request->output_length)
        ostrel::kernel::control::bug_check(ostrel::kernel::control::driver_verifier_iomanager_violation, information_overrun,
                                  "a buffered IRP completed with more bytes of output than its output buffer holds",
                                  "IofCompleteRequest", __builtin_return_address(0));
    result.output.resize(NT_ERROR(result.status) ? 0 : result.information);  // never grows: no allocation
    IoFreeIrp(irp);
    request->done.bump();
    if (request->callback) request->callback(result);
    request->file->outstanding.fetch_sub(1, std::memory_order_acq_rel);
    request->file->drained.bump();
}

}  // namespace

// IOCTL_MINIPORT_PROCESS_SERVICE_IRP goes to HwProcessServiceRequest at
// PASSIVE_LEVEL in the requesting thread; the miniport completes it with
// StorPortCompleteServiceIrp, now or later.
NTSTATUS port_device_control(PDEVICE_OBJECT device, PIRP irp) {
    adapter_state* adapter = adapter_of_device(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    if (!adapter) return complete_irp(irp, STATUS_NO_SUCH_DEVICE);
    auto& host = adapter->host;
    if (stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_MINIPORT_PROCESS_SERVICE_IRP ||
        !host.registration.HwProcessServiceRequest)
        return complete_irp(irp, STATUS_INVALID_DEVICE_REQUEST);
    if (KeGetCurrentIrql() != PASSIVE_LEVEL)
        ostrel::kernel::control::bug_check(ostrel::kernel::control::irql_not_less_or_equal, KeGetCurrentIrql(),
                                  "a service request sent above PASSIVE_LEVEL", "IRP_MJ_DEVICE_CONTROL",
                                  __builtin_return_address(0));
    if (!adapter->enter_call()) return complete_irp(irp, STATUS_NO_SUCH_DEVICE);
    {
        std::lock_guard lock(adapter->service_mutex);
        adapter->service_irps.insert(irp);
    }
    IoMarkIrpPending(irp);
    auto process = host.registration.HwProcessServiceRequest;
    call_miniport("HwProcessServiceRequest", PASSIVE_LEVEL, [&] { process(adapter->info.device_extension, irp); });
    adapter->leave_call();
    return STATUS_PENDING;
}

// StorPortCompleteServiceIrp: only an IRP the port handed to the miniport.
ULONG complete_service_request(adapter_state& adapter, PIRP irp, const void* caller) {
    {
        std::lock_guard lock(adapter.service_mutex);
        if (!adapter.service_irps.erase(irp)) {
            adapter.service_mutex.unlock();
            ostrel::kernel::control::bug_check(ostrel::kernel::control::multiple_irp_complete_requests, reinterpret_cast<ULONG_PTR>(irp),
                                      "completing a service request that the port did not hand to the miniport, "
                                      "or that was already completed",
                                      "StorPortCompleteServiceIrp", caller);
        }
    }
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STOR_STATUS_SUCCESS;
}

NTSTATUS port_host::state::send_file_irp(adapter_state& adapter, PFILE_OBJECT file, UCHAR major) {
    simple_irp waiter;
    PIRP irp = IoAllocateIrp(adapter.info.device->StackSize, FALSE);
    ostrel::kernel::control::set_irp_completion(irp, simple_irp_completed, &waiter);
    irp->RequestorMode = UserMode;
    irp->Tail.Overlay.OriginalFileObject = file;
    irp->Flags = major == IRP_MJ_CREATE ? IRP_CREATE_OPERATION : major == IRP_MJ_CLOSE ? IRP_CLOSE_OPERATION : 0;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = major;
    stack->FileObject = file;
    IoCallDriver(adapter.info.device, irp);
    waiter.done.wait_past(0);
    return waiter.status;
}

NTSTATUS port_host::open(adapter_id adapter_number, file_id& file) {
    auto& host = *state_;
    auto adapter = host.find_adapter(adapter_number);
    if (adapter->phase.load() != adapter_phase::running) return STATUS_NO_SUCH_DEVICE;
    auto record = std::make_shared<open_file>();
    record->adapter = adapter;
    auto* object = new FILE_OBJECT{};
    object->Type = IO_TYPE_FILE;
    object->Size = sizeof(FILE_OBJECT);
    object->DeviceObject = adapter->info.device;
    object->ReadAccess = object->WriteAccess = TRUE;
    KeInitializeEvent(&object->Lock, SynchronizationEvent, FALSE);
    KeInitializeEvent(&object->Event, NotificationEvent, FALSE);
    InitializeListHead(&object->IrpList);
    record->file_object = object;
    adapter->open_files.fetch_add(1);
    NTSTATUS status = host.send_file_irp(*adapter, object, IRP_MJ_CREATE);
    if (!NT_SUCCESS(status)) {
        adapter->open_files.fetch_sub(1);
        delete object;
        return status;
    }
    std::lock_guard lock(host.mutex);
    file = host.next_file++;
    host.files[file] = std::move(record);
    return status;
}

void port_host::close(file_id file) {
    auto& host = *state_;
    std::shared_ptr<open_file> record;
    {
        std::lock_guard lock(host.mutex);
        auto found = host.files.find(file);
        if (found == host.files.end()) throw std::invalid_argument("no such file");
        record = found->second;
        host.files.erase(found);
    }
    auto& adapter = *record->adapter;
    host.send_file_irp(adapter, record->file_object, IRP_MJ_CLEANUP);
    // The close comes once the file's last request has completed, as the
    // last reference to a file object goes only then.
    for (;;) {
        uint32_t seen = record->drained.value();
        if (record->outstanding.load(std::memory_order_acquire) == 0) break;
        record->drained.wait_past(seen);
    }
    host.send_file_irp(adapter, record->file_object, IRP_MJ_CLOSE);
    delete record->file_object;
    record->file_object = nullptr;
    if (adapter.open_files.fetch_sub(1) == 1 && adapter.phase.load() == adapter_phase::removed) {
        std::lock_guard pnp(host.pnp_mutex);
        host.release_device(adapter);
        std::lock_guard lock(host.mutex);
        std::erase_if(host.retired_adapters, [&](auto& retired) { return retired.get() == &adapter; });
    }
}

PFILE_OBJECT port_host::file_object(file_id file) const {
    std::lock_guard lock(state_->mutex);
    auto found = state_->files.find(file);
    if (found == state_->files.end()) throw std::invalid_argument("no such file");
    return found->second->file_object;
}

service_ticket port_host::submit_ioctl(file_id file, ULONG code, std::span<const uint8_t> input, ULONG output_length,
                                       service_callback on_complete) {
    return state_->send_ioctl(
        file, code, static_cast<ULONG>(input.size()),
        [&](std::vector<uint8_t>& system_buffer) {
            // Copied in as the buffer grows: its input bytes are written once.
            system_buffer.reserve(std::max<size_t>(input.size(), output_length));
            system_buffer.assign(input.begin(), input.end());
        },
        output_length, std::move(on_complete));
}

service_ticket port_host::submit_ioctl(file_id file, ULONG code, ULONG input_length, const input_writer& write_input,
                                       ULONG output_length, service_callback on_complete) {
    return state_->send_ioctl(
        file, code, input_length,
        [&](std::vector<uint8_t>& system_buffer) {
            // Zeroed first: the writer fills a span of the buffer's own bytes.
            system_buffer.reserve(std::max(input_length, output_length));
            system_buffer.resize(input_length);
            if (input_length != 0) write_input(std::span<uint8_t>(system_buffer.data(), input_length));
        },
        output_length, std::move(on_complete));
}

service_ticket port_host::submit_ioctl(file_id file, ULONG code, std::vector<uint8_t>&& input, ULONG output_length,
                                       service_callback on_complete) {
    const auto input_length = static_cast<ULONG>(input.size());
    return state_->send_ioctl(
        file, code, input_length, [&](std::vector<uint8_t>& system_buffer) { system_buffer = std::move(input); },
        output_length, std::move(on_complete));
}

service_ticket port_host::state::send_ioctl(file_id file, ULONG code, ULONG input_length,
                                            const system_buffer_filler& copy_input, ULONG output_length,
                                            service_callback on_complete) {
    if (METHOD_FROM_CTL_CODE(code) != METHOD_BUFFERED)
        throw std::invalid_argument("the port host sends METHOD_BUFFERED requests only");
    std::shared_ptr<open_file> record;
    {
        std::shared_lock lock(mutex);
        auto found = files.find(file);
        if (found == files.end()) throw std::invalid_argument("no such file");
        record = found->second;
    }
    auto request = std::make_shared<ioctl_request>();
    request->callback = std::move(on_complete);
    request->file = record;
    request->output_length = output_length;
    const size_t size = std::max<size_t>(input_length, output_length);
    auto& system_buffer = request->result.output;
    copy_input(system_buffer);
    if (system_buffer.size() != input_length)
        throw std::logic_error("the system buffer does not hold exactly the input");
    // The I/O manager leaves the bytes past the input as the pool had them;
    // here they would be another request's, perhaps another client's, so a
    // driver that reports output it never wrote hands out zeros.
    system_buffer.resize(size);
    service_ticket ticket(request);

    auto& adapter = *record->adapter;
    ioctl_request* context = request.get();
    request->in_flight = std::move(request);
    PIRP irp = ostrel::kernel::control::allocate_irp(adapter.info.device->StackSize, ioctl_completed, context);
    irp->RequestorMode = UserMode;
    irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER | (output_length ? IRP_INPUT_OPERATION : 0);
    irp->AssociatedIrp.SystemBuffer = size ? system_buffer.data() : nullptr;
    irp->Tail.Overlay.OriginalFileObject = record->file_object;
    irp->Tail.Overlay.Thread = reinterpret_cast<PETHREAD>(KeGetCurrentThread());
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    stack->FileObject = record->file_object;
    stack->Parameters.DeviceIoControl.IoControlCode = code;
    stack->Parameters.DeviceIoControl.InputBufferLength = input_length;
    stack->Parameters.DeviceIoControl.OutputBufferLength = output_length;
    record->outstanding.fetch_add(1, std::memory_order_acq_rel);
    IoCallDriver(adapter.info.device, irp);
    return ticket;
}

service_result port_host::ioctl(file_id file, ULONG code, std::span<const uint8_t> input, ULONG output_length) {
    return submit_ioctl(file, code, input, output_length).wait();
}

}  // namespace ostrel::port
