#include "shell/console.h"

#include <iostream>

namespace console {

std::wostream& out() noexcept {
    return std::wcout;
}

void write_narrow(std::wostream& out, std::string_view text) {
    // Through unsigned char: a byte of 0x80 or more must not be sign-extended,
    // and the stream's widen() would map it through the locale.
    for (const char c : text) out.put(static_cast<wchar_t>(static_cast<unsigned char>(c)));
}

}  // namespace console
