// Last error, CloseHandle and the pseudo-handles.
#include "platform/user/linux/fault_point.h"
#include "platform/user/linux/handle_table.h"

using namespace ostrel::user;

namespace {
thread_local DWORD last_error = ERROR_SUCCESS;
}

DWORD WINAPI GetLastError(void) {
    return last_error;
}

void WINAPI SetLastError(DWORD dwErrCode) {
    last_error = dwErrCode;
}

HANDLE WINAPI GetCurrentProcess(void) {
    return current_process_handle();
}

HANDLE WINAPI GetCurrentThread(void) {
    return current_thread_handle();
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
    // Closing a pseudo-handle has no effect, as on Windows.
    if (hObject == current_process_handle() || hObject == current_thread_handle()) return TRUE;
    BOOL closed_ok = TRUE;
    if (!handles::close(hObject, closed_ok)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (auto error = injected_fault(ostrel::user::fault::call::CloseHandle)) {
        SetLastError(*error);  // released all the same
        return FALSE;
    }
    return closed_ok;
}
