#include "platform/user/linux/wide_text.h"

#include <cstdint>

namespace ostrel::user {
namespace {

constexpr char32_t escape_base = 0xDC00;  // an invalid byte b becomes escape_base + b
constexpr char32_t replacement = 0xFFFD;
constexpr char32_t max_code_point = 0x10FFFF;

bool is_surrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

// Length of the valid UTF-8 sequence at the start of `bytes`, and its code
// point; 0 when the first byte does not start a valid sequence. Overlong
// forms, encoded surrogates and values beyond U+10FFFF are invalid (RFC 3629).
std::size_t decode_one(std::string_view bytes, char32_t& out) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) {
        out = lead;
        return 1;
    }
    std::size_t length;
    char32_t value;
    char32_t minimum;
    if ((lead & 0xE0) == 0xC0) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (bytes.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(i) & 0x3F);
    }
    if (value < minimum || value > max_code_point || is_surrogate(value)) return 0;
    out = value;
    return length;
}

void encode_one(char32_t c, std::string& out) {
    if (c >= escape_base + 0x80 && c <= escape_base + 0xFF) {
        out.push_back(static_cast<char>(c - escape_base));
        return;
    }
    if (is_surrogate(c) || c > max_code_point) c = replacement;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

std::wstring wide_from_bytes(std::string_view bytes) {
    std::wstring wide;
    wide.reserve(bytes.size());
    while (!bytes.empty()) {
        char32_t c;
        std::size_t used = decode_one(bytes, c);
        if (used == 0) {
            c = escape_base + static_cast<std::uint8_t>(bytes[0]);
            used = 1;
        }
        wide.push_back(static_cast<wchar_t>(c));
        bytes.remove_prefix(used);
    }
    return wide;
}

std::string bytes_from_wide(std::wstring_view wide) {
    std::string bytes;
    bytes.reserve(wide.size());
    for (wchar_t c : wide) encode_one(static_cast<char32_t>(c), bytes);
    return bytes;
}

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        char32_t c;
        std::size_t used = decode_one(bytes, c);
        if (used == 0) return false;
        bytes.remove_prefix(used);
    }
    return true;
}

}  // namespace ostrel::user
