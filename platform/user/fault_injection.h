// Fault injection: tests make a chosen platform call fail with a chosen
// error, so that the product's failure paths run for real.
//
//   ostrel::user::fault::inject(ostrel::user::fault::call::SetThreadPriority, ERROR_ACCESS_DENIED);
//
// makes the next SetThreadPriority fail with ERROR_ACCESS_DENIED. `times`
// says how many calls fail (fault::always: every one), `skip` how many
// matching calls succeed first. Injections are process-wide and thread-safe.
//
// A child process can be given injections through the environment:
//   OSTREL_FAULTS="SetThreadPriority=5,ReadCompletion=23:2:10"
// (name=error[:times[:skip]], names as in `call`, times 0 meaning every
// call), read when the first injectable call is made.
//
// The Windows build has no injection: supported() is false and inject()
// returns false, so tests skip.
#pragma once

#include "platform/user/win32.h"

namespace ostrel::user::fault {

enum class call {
    CreateFileW,      // fails, nothing is opened or created
    CloseHandle,      // the handle is still released; only the result is a failure
    CreateEventW,     // returns NULL
    DeviceIoControl,  // fails before the request is started
    SetFilePointerEx,
    SetEndOfFile,
    SetThreadPriority,
    ReadFileEx,        // refuses to start
    WriteFileEx,       // refuses to start
    ReadCompletion,    // starts, then completes with the error (the buffer is untouched)
    WriteCompletion,   // starts, then completes with the error (nothing is written)
    DirectIo,          // the file system refuses unbuffered I/O; the error value is not used
    SHGetFolderPathW,  // returns HRESULT_FROM_WIN32(error), E_FAIL for 0
    OpenProcessToken,
    GetTokenInformation,
    FormatMessageA,  // has no text: returns 0 with the error as last error
    CreateDirectoryW,
    CM_Get_Device_Interface_List_SizeW,  // the error is the CONFIGRET returned
    CM_Get_Device_Interface_ListW,       // the error is the CONFIGRET returned
    IoRing,  // the kernel refuses io_uring: threads use the fallback; the error value is not used
};

inline constexpr unsigned always = ~0u;

#if defined(_WIN32)

inline bool supported() noexcept {
    return false;
}
inline bool inject(call, DWORD, unsigned = 1, unsigned = 0) noexcept {
    return false;
}
inline void clear(call) noexcept {}
inline void clear_all() noexcept {}
inline unsigned fired(call) noexcept {
    return 0;
}

#else

bool supported() noexcept;
// Arms an injection, replacing one already armed for that call. Returns true.
bool inject(call which, DWORD error, unsigned times = 1, unsigned skip = 0) noexcept;
void clear(call which) noexcept;
void clear_all() noexcept;
// How many calls the injection armed for `which` has failed so far.
unsigned fired(call which) noexcept;

#endif

// Arms an injection for the lifetime of a scope.
class scoped {
public:
    scoped(call which, DWORD error, unsigned times = 1, unsigned skip = 0) noexcept : which_(which) {
        inject(which, error, times, skip);
    }
    ~scoped() { clear(which_); }
    scoped(const scoped&) = delete;
    scoped& operator=(const scoped&) = delete;

private:
    call which_;
};

}  // namespace ostrel::user::fault
