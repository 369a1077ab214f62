// ReadFileEx, WriteFileEx and GetOverlappedResult(Ex).
#include "platform/shared/hop_trace.h"
#include "platform/user/linux/device.h"
#include "platform/user/linux/event_object.h"
#include "platform/user/linux/fault_point.h"
#include "platform/user/linux/file_object.h"
#include "platform/user/linux/last_error.h"
#include "platform/user/linux/status_map.h"
#include "platform/user/linux/thread_context.h"

using namespace ostrel::user;

namespace {

BOOL start(transfer_kind kind, HANDLE file, void* buffer, DWORD size, LPOVERLAPPED overlapped,
           LPOVERLAPPED_COMPLETION_ROUTINE routine) {
    const bool reading = kind == transfer_kind::read;
    if (auto error = injected_fault(reading ? ostrel::user::fault::call::ReadFileEx : ostrel::user::fault::call::WriteFileEx)) return fail(*error);
    if (overlapped == nullptr || routine == nullptr) return fail(ERROR_INVALID_PARAMETER);
    handles::object_ref ref = handles::reference(file);
    auto* target = ref.as<file_object>();
    if (target == nullptr) return fail(ERROR_INVALID_HANDLE);
    // ReadFileEx and WriteFileEx need a handle opened for overlapped I/O.
    if (!target->overlapped()) return fail(ERROR_INVALID_PARAMETER);
    if (reading ? !target->can_read() : !target->can_write()) return fail(ERROR_ACCESS_DENIED);

    const std::uint64_t offset = overlapped->Offset | (std::uint64_t{overlapped->OffsetHigh} << 32);
    const int descriptor = target->descriptor();
    auto forced = injected_fault(reading ? ostrel::user::fault::call::ReadCompletion : ostrel::user::fault::call::WriteCompletion);
    thread_context::current().start_transfer(
        {kind, std::move(ref), descriptor, buffer, size, offset, overlapped, routine, forced});
    return TRUE;
}

// What a wait with no event in the OVERLAPPED waits for: the operation
// itself. The issuing thread's own waits reap its completions, so only that
// thread can wait this way (see DIFFERENCES.md).
class operation_done final : public waitable {
public:
    explicit operation_done(LPOVERLAPPED overlapped) : overlapped_(overlapped) {}
    bool try_acquire() override { return __atomic_load_n(&overlapped_->Internal, __ATOMIC_ACQUIRE) != STATUS_PENDING; }
    bool acquire_or_enqueue(wait_block&) override { return try_acquire(); }
    bool dequeue(wait_block&) override { return try_acquire(); }

private:
    LPOVERLAPPED overlapped_;
};

}  // namespace

BOOL WINAPI ReadFileEx(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPOVERLAPPED lpOverlapped,
                       LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    return start(transfer_kind::read, hFile, lpBuffer, nNumberOfBytesToRead, lpOverlapped, lpCompletionRoutine);
}

BOOL WINAPI WriteFileEx(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite, LPOVERLAPPED lpOverlapped,
                        LPOVERLAPPED_COMPLETION_ROUTINE lpCompletionRoutine) {
    return start(transfer_kind::write, hFile, const_cast<void*>(lpBuffer), nNumberOfBytesToWrite, lpOverlapped,
                 lpCompletionRoutine);
}

BOOL WINAPI GetOverlappedResultEx(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                  DWORD dwMilliseconds, BOOL bAlertable) {
    if (lpOverlapped == nullptr || lpNumberOfBytesTransferred == nullptr) return fail(ERROR_INVALID_PARAMETER);
    if (__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE) == STATUS_PENDING) {
        // A device's replies are read by the threads that wait for them; this
        // one also reads what has arrived already.
        prepare_device_wait(hFile);
    }
    if (__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE) == STATUS_PENDING) {
        if (dwMilliseconds == 0) return fail(ERROR_IO_INCOMPLETE);
        HANDLE event = overlapped_event(lpOverlapped);
        handles::object_ref ref = handles::reference(event != nullptr ? event : hFile);
        operation_done done(lpOverlapped);
        waitable* target = nullptr;
        if (event != nullptr)
            target = ref ? ref->as_waitable() : nullptr;
        else if (ref)
            target = ref->as_waitable() != nullptr ? ref->as_waitable() : &done;
        if (target == nullptr) return fail(ERROR_INVALID_HANDLE);
        DWORD waited = thread_context::current().wait(target, dwMilliseconds, bAlertable != FALSE);
        if (waited == WAIT_IO_COMPLETION || waited == WAIT_TIMEOUT) return fail(waited);
        if (__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE) == STATUS_PENDING)
            return fail(ERROR_IO_INCOMPLETE);  // the event was set by someone else
    }
    ostrel::hop_trace::mark(ostrel::hop_trace::hop::device_wait_returned);
    *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    auto status = static_cast<ntstatus>(lpOverlapped->Internal);
    if (!status_succeeded(status)) return fail(error_from_status(status));
    return TRUE;
}

BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait) {
    return GetOverlappedResultEx(hFile, lpOverlapped, lpNumberOfBytesTransferred, bWait ? INFINITE : 0, FALSE);
}
