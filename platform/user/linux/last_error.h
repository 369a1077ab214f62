// A Win32 function's failing return, written once for the stand-in: sets
// the thread's last error and gives what the function returns on failure:
// INVALID_HANDLE_VALUE where it opens a handle, otherwise FALSE or 0.
#pragma once

#include <type_traits>

#include "platform/user/linux/win32_api.h"

namespace ostrel::user {

template <typename Result = BOOL>
Result fail(DWORD error) {
    SetLastError(error);
    if constexpr (std::is_same_v<Result, HANDLE>) {
        return INVALID_HANDLE_VALUE;
    } else {
        static_assert(std::is_integral_v<Result>, "a Win32 failure is FALSE, 0 or INVALID_HANDLE_VALUE");
        return 0;
    }
}

}  // namespace ostrel::user
