// The file object, SetFilePointerEx, SetEndOfFile and DeviceIoControl.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/user/linux/event_object.h"
#include "platform/user/linux/fault_point.h"
#include "platform/user/linux/file_object.h"
#include "platform/user/linux/last_error.h"
#include "platform/user/linux/status_map.h"

namespace ostrel::user {

file_object::~file_object() {
    close(descriptor_);
    if (share_record_ >= 0) close(share_record_);
}

void complete_overlapped_now(LPOVERLAPPED overlapped, std::uint32_t status, DWORD bytes) {
    overlapped->InternalHigh = bytes;
    __atomic_store_n(&overlapped->Internal, ULONG_PTR{status}, __ATOMIC_RELEASE);
    if (HANDLE event = overlapped_event(overlapped)) set_event_of(event);
}

BOOL file_object::device_io_control(DWORD code, LPVOID in, DWORD in_size, LPVOID, DWORD, LPDWORD returned,
                                    LPOVERLAPPED overlapped) {
    // On a handle opened for overlapped I/O the request is overlapped; it
    // completes at once, which Windows reports as success with the
    // OVERLAPPED filled and its event set.
    const bool asynchronous = overlapped_ && overlapped != nullptr;
    if (asynchronous) {
        // The I/O manager resets it when a request starts.
        if (HANDLE event = overlapped_event(overlapped)) reset_event_of(event);
    }
    auto finish = [&](std::uint32_t status) -> BOOL {
        if (asynchronous) complete_overlapped_now(overlapped, status, 0);
        if (!status_succeeded(status)) {
            SetLastError(error_from_status(status));
            return FALSE;
        }
        if (returned != nullptr) *returned = 0;
        return TRUE;
    };

    if (code != FSCTL_SET_SPARSE) return finish(nt::invalid_device_request);
    if (in != nullptr && in_size < sizeof(FILE_SET_SPARSE_BUFFER)) return finish(nt::invalid_parameter);
    if (!can_write_) return finish(nt::access_denied);
    // Linux files are sparse already: holes are never allocated.
    return finish(nt::success);
}

}  // namespace ostrel::user

using namespace ostrel::user;

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped) {
    if (auto error = injected_fault(ostrel::user::fault::call::DeviceIoControl)) return fail(*error);
    if (lpOverlapped == nullptr && lpBytesReturned == nullptr) return fail(ERROR_INVALID_PARAMETER);
    handles::object_ref ref = handles::reference(hDevice);
    if (!ref) return fail(ERROR_INVALID_HANDLE);
    return ref->device_io_control(dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
                                  lpBytesReturned, lpOverlapped);
}

BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove, PLARGE_INTEGER lpNewFilePointer,
                             DWORD dwMoveMethod) {
    if (auto error = injected_fault(ostrel::user::fault::call::SetFilePointerEx)) return fail(*error);
    handles::object_ref ref = handles::reference(hFile);
    auto* file = ref.as<file_object>();
    if (file == nullptr) return fail(ERROR_INVALID_HANDLE);
    std::int64_t origin;
    switch (dwMoveMethod) {
    case FILE_BEGIN: origin = 0; break;
    case FILE_CURRENT: origin = file->pointer().load(); break;
    case FILE_END: {
        struct stat status;
        if (fstat(file->descriptor(), &status) != 0) return fail(error_from_errno(errno));
        origin = status.st_size;
        break;
    }
    default: return fail(ERROR_INVALID_PARAMETER);
    }
    std::int64_t position;
    if (__builtin_add_overflow(origin, liDistanceToMove.QuadPart, &position) || position < 0)
        return fail(ERROR_NEGATIVE_SEEK);
    file->pointer().store(position);
    if (lpNewFilePointer != nullptr) lpNewFilePointer->QuadPart = position;
    return TRUE;
}

BOOL WINAPI SetEndOfFile(HANDLE hFile) {
    if (auto error = injected_fault(ostrel::user::fault::call::SetEndOfFile)) return fail(*error);
    handles::object_ref ref = handles::reference(hFile);
    auto* file = ref.as<file_object>();
    if (file == nullptr) return fail(ERROR_INVALID_HANDLE);
    if (!file->can_write()) return fail(ERROR_ACCESS_DENIED);
    int result;
    do {
        result = ftruncate(file->descriptor(), file->pointer().load());
    } while (result != 0 && errno == EINTR);
    if (result != 0) return fail(error_from_errno(errno));
    return TRUE;
}
