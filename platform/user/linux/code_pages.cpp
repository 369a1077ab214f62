// WideCharToMultiByte and MultiByteToWideChar for CP_ACP and CP_UTF8. On
// Linux the ANSI code page is UTF-8, and both conversions keep the invalid
// bytes of a name through the round trip (see wide_text.h).
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/user/linux/last_error.h"
#include "platform/user/linux/wide_text.h"
#include "platform/user/win32.h"

using namespace ostrel::user;

namespace {

bool known_code_page(UINT code_page) {
    return code_page == CP_ACP || code_page == CP_UTF8;
}

// Copies `converted` out as the Win32 conversions do: a size of 0 asks only
// for the length; too small a buffer is an error.
template <class Char>
int deliver(const std::basic_string<Char>& converted, Char* out, int capacity) {
    const auto length = static_cast<int>(converted.size());
    if (capacity == 0) return length;
    if (capacity < length) return fail<int>(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(out, converted.data(), converted.size() * sizeof(Char));
    return length;
}

}  // namespace

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWCH lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCCH lpDefaultChar, LPBOOL lpUsedDefaultChar) {
    if (!known_code_page(CodePage) || lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 ||
        cbMultiByte < 0 || (cbMultiByte > 0 && lpMultiByteStr == nullptr))
        return fail<int>(ERROR_INVALID_PARAMETER);
    if ((dwFlags & ~DWORD{WC_ERR_INVALID_CHARS}) != 0) return fail<int>(ERROR_INVALID_FLAGS);
    // UTF-8 has no default character.
    if (CodePage == CP_UTF8 && (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr))
        return fail<int>(ERROR_INVALID_PARAMETER);
    if (lpUsedDefaultChar != nullptr) *lpUsedDefaultChar = FALSE;

    // -1: a zero-terminated string, whose terminator is converted too.
    std::wstring_view wide = cchWideChar == -1
                                 ? std::wstring_view(lpWideCharStr, std::wcslen(lpWideCharStr) + 1)
                                 : std::wstring_view(lpWideCharStr, static_cast<std::size_t>(cchWideChar));
    if ((dwFlags & WC_ERR_INVALID_CHARS) != 0) {
        for (wchar_t c : wide) {
            auto code = static_cast<char32_t>(c);
            const bool escape = code >= 0xDC80 && code <= 0xDCFF;
            if (!escape && ((code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF))
                return fail<int>(ERROR_NO_UNICODE_TRANSLATION);
        }
    }
    return deliver(bytes_from_wide(wide), lpMultiByteStr, cbMultiByte);
}

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCCH lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar) {
    if (!known_code_page(CodePage) || lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 ||
        cchWideChar < 0 || (cchWideChar > 0 && lpWideCharStr == nullptr))
        return fail<int>(ERROR_INVALID_PARAMETER);
    if ((dwFlags & ~DWORD{MB_ERR_INVALID_CHARS}) != 0) return fail<int>(ERROR_INVALID_FLAGS);
    std::string_view bytes = cbMultiByte == -1
                                 ? std::string_view(lpMultiByteStr, std::strlen(lpMultiByteStr) + 1)
                                 : std::string_view(lpMultiByteStr, static_cast<std::size_t>(cbMultiByte));
    if ((dwFlags & MB_ERR_INVALID_CHARS) != 0 && !is_valid_utf8(bytes)) return fail<int>(ERROR_NO_UNICODE_TRANSLATION);
    return deliver(wide_from_bytes(bytes), lpWideCharStr, cchWideChar);
}
