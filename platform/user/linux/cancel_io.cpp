// CancelIoEx.
//
// Nothing below the layer can withdraw a request once it is started: the
// port host gives IRPs no cancellation, and a file transfer on the ring
// always finishes. So a cancel is only asked for, and the request completes
// when its device or file completes it, as on Windows for a driver that sets
// no cancel routine. What the caller must do is the same on both: wait for
// the completion before it lets go of the OVERLAPPED and the buffers.
#include "platform/user/linux/handle_table.h"
#include "platform/user/linux/last_error.h"

using namespace ostrel::user;

BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped) {
    handles::object_ref ref = handles::reference(hFile);
    if (!ref) return fail(ERROR_INVALID_HANDLE);
    if (ref->kind() != object_kind::file && ref->kind() != object_kind::device) return fail(ERROR_INVALID_HANDLE);
    // Every request of the handle (no OVERLAPPED) cannot be found here.
    if (lpOverlapped == nullptr) return fail(ERROR_NOT_SUPPORTED);
    if (__atomic_load_n(&lpOverlapped->Internal, __ATOMIC_ACQUIRE) != STATUS_PENDING) return fail(ERROR_NOT_FOUND);
    return TRUE;
}
