// Conversions between the wide strings of the Win32 interface and the bytes
// of Linux names and texts.
//
// Linux names are bytes, normally UTF-8. A wide string holds one code point
// per wchar_t. Bytes that are not valid UTF-8 become U+DC80..U+DCFF (the
// surrogate U+DC00 plus the byte) and turn back into the same byte, so any
// name reaches the file system unchanged after a trip through wide strings.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::user {

// Decodes UTF-8; each byte of an invalid sequence becomes U+DC00 + byte.
std::wstring wide_from_bytes(std::string_view bytes);

// Encodes as UTF-8; U+DC80..U+DCFF become their byte again. Other
// surrogates and values beyond U+10FFFF, which no decoding yields, become
// U+FFFD.
std::string bytes_from_wide(std::wstring_view wide);

// True when decoding met no invalid sequence.
bool is_valid_utf8(std::string_view bytes);

}  // namespace ostrel::user
