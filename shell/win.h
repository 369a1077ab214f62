// The program's two wrappers of the operating system: the error raised for
// every failed system call, and the owner of one handle.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/user/win32.h"

namespace win {

// Carries the Win32 error code in the system category; what() is the
// system's message text for the code (trailing white space removed), or
// "unknown error".
struct windows_error : std::system_error {
    explicit windows_error(DWORD code);
};

// The system category whose values are Win32 error codes, with messages
// from FormatMessageA.
const std::error_category& win32_category() noexcept;

// The message text for a Win32 error code, as windows_error::what() shows it.
std::string message_for(DWORD code);

// A system message text as it is shown: trailing spaces, tabs, carriage
// returns, line feeds and NULs dropped; "unknown error" when none is left.
std::string shown_message(std::string_view system_text);

struct file_t {
    HANDLE handle = INVALID_HANDLE_VALUE;

    file_t() = default;
    file_t(const file_t&) = delete;
    file_t& operator=(const file_t&) = delete;
    virtual ~file_t();

    // Closes the handle, forgets it whatever the result, and raises
    // windows_error when CloseHandle failed.
    void close();
};

}  // namespace win
