#include "shell/win.h"

#include <memory>

namespace win {

namespace {

// The category of Win32 error codes. The standard system category cannot be
// used on every build: on Windows its values are Win32 codes, but on Linux
// they are errno values, so a Win32 code there would get the wrong message.
// This one behaves as the Windows system category does on every build: its
// values are Win32 codes and its messages come from FormatMessageA.
class win32_error_category final : public std::error_category {
public:
    const char* name() const noexcept override { return "system"; }
    std::string message(int code) const override { return message_for(static_cast<DWORD>(code)); }
};

struct local_free {
    void operator()(char* text) const noexcept { LocalFree(text); }
};

}  // namespace

const std::error_category& win32_category() noexcept {
    static const win32_error_category category;
    return category;
}

std::string message_for(DWORD code) {
    char* allocated = nullptr;
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                       nullptr, code, 0, reinterpret_cast<LPSTR>(&allocated), 0, nullptr);
    const std::unique_ptr<char, local_free> owned(allocated);

    if (length == 0 || !owned) return shown_message({});
    return shown_message(std::string_view(owned.get(), length));
}

std::string shown_message(std::string_view system_text) {
    // System texts end in a line break; some end in stray blanks or NULs.
    const std::size_t end = system_text.find_last_not_of(std::string_view(" \t\r\n\0", 5));
    if (end == std::string_view::npos) return "unknown error";
    return std::string(system_text.substr(0, end + 1));
}

// The one-argument base constructor: what() is then exactly the category's
// message (with an empty what-argument libstdc++ would prefix ": ").
windows_error::windows_error(DWORD code)
    : std::system_error(std::error_code(static_cast<int>(code), win32_category())) {}

file_t::~file_t() {
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);  // nothing to be done about a failure here
        handle = INVALID_HANDLE_VALUE;
    }
}

void file_t::close() {
    const BOOL closed = CloseHandle(handle);
    const DWORD error = GetLastError();
    // Forgotten whatever happened: a failed close is not retried, and the
    // destructor must not close it again.
    handle = INVALID_HANDLE_VALUE;
    if (!closed) throw windows_error(error);
}

}  // namespace win
