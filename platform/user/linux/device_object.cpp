// DeviceIoControl and CloseHandle on a device handle, and the waits for its
// requests.
#include "platform/user/linux/device_object.h"

#include "platform/user/linux/device.h"
#include "platform/user/linux/event_object.h"
#include "platform/user/linux/last_error.h"
#include "platform/user/linux/thread_context.h"

namespace ostrel::user {
namespace {

// The result of a request as GetOverlappedResult reports it.
BOOL overlapped_result(LPOVERLAPPED overlapped, LPDWORD returned) {
    if (returned != nullptr) *returned = static_cast<DWORD>(overlapped->InternalHigh);
    auto status = static_cast<ntstatus>(overlapped->Internal);
    if (!status_succeeded(status)) return fail(error_from_status(status));
    return TRUE;
}

}  // namespace

BOOL device_object::device_io_control(DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                                      LPDWORD returned, LPOVERLAPPED overlapped) {
    // As the I/O manager's probe of the buffers finds them.
    if ((in == nullptr && in_size != 0) || (out == nullptr && out_size != 0)) return fail(ERROR_NOACCESS);
    // No system buffer that large can be had.
    if (in_size > ostrel::transport::device_frames::max_payload || out_size > ostrel::transport::device_frames::max_payload)
        return fail(ERROR_NO_SYSTEM_RESOURCES);

    const bool asynchronous = overlapped_ && overlapped != nullptr;
    handles::object_ref event_keep;
    HANDLE own_event = nullptr;  // a synchronous request without an event of the caller's waits on its own
    OVERLAPPED own_overlapped{};
    LPOVERLAPPED target = overlapped != nullptr ? overlapped : &own_overlapped;

    if (HANDLE event = overlapped != nullptr ? overlapped_event(overlapped) : nullptr) {
        event_keep = handles::reference(event);
        if (event_keep.as<event_object>() == nullptr) return fail(ERROR_INVALID_HANDLE);
        event_keep.as<event_object>()->reset();  // the I/O manager resets it when a request starts
    } else if (!asynchronous) {
        own_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (own_event == nullptr) return fail(ERROR_NO_SYSTEM_RESOURCES);
        event_keep = handles::reference(own_event);
    }
    event_object* event = event_keep.as<event_object>();
    handles::object_ref wait_on = event_keep.share();

    ntstatus status = channel_->send(code, in, in_size, {target, out, out_size, event, std::move(event_keep)});
    if (status != nt::pending) {
        if (own_event != nullptr) CloseHandle(own_event);
        return fail(error_from_status(status));
    }
    if (asynchronous) return fail(ERROR_IO_PENDING);

    // Synchronous: this thread reads the replies until its own is in.
    channel_->join_waiting_thread();
    thread_context& self = thread_context::current();
    while (__atomic_load_n(&target->Internal, __ATOMIC_ACQUIRE) == STATUS_PENDING)
        self.wait(wait_on->as_waitable(), INFINITE, false);
    if (own_event != nullptr) CloseHandle(own_event);
    return overlapped_result(target, returned);
}

BOOL device_object::on_handle_closed() {
    channel_->close();
    return TRUE;
}

void prepare_device_wait(HANDLE handle) {
    handles::object_ref ref = handles::reference(handle);
    if (auto* device = ref.as<device_object>()) device->channel().join_waiting_thread();
}

}  // namespace ostrel::user
