// WaitForSingleObject(Ex), SleepEx and QueueUserAPC: thin entries into the
// calling thread's wait loop.
#include "platform/user/linux/handle_table.h"
#include "platform/user/linux/thread_context.h"

using namespace ostrel::user;

DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable) {
    handles::object_ref ref = handles::reference(hHandle);
    waitable* target = ref ? ref->as_waitable() : nullptr;
    if (target == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    return thread_context::current().wait(target, dwMilliseconds, bAlertable != FALSE);
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    return WaitForSingleObjectEx(hHandle, dwMilliseconds, FALSE);
}

DWORD WINAPI SleepEx(DWORD dwMilliseconds, BOOL bAlertable) {
    DWORD result = thread_context::current().wait(nullptr, dwMilliseconds, bAlertable != FALSE);
    return result == WAIT_IO_COMPLETION ? WAIT_IO_COMPLETION : 0;
}

DWORD WINAPI QueueUserAPC(PAPCFUNC pfnAPC, HANDLE hThread, ULONG_PTR dwData) {
    // The layer names no thread but the caller's own (there is no thread handle).
    if (hThread != current_thread_handle()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    if (pfnAPC == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    thread_context::current().queue_user_apc(pfnAPC, dwData);
    return 1;
}
