// The program's one output channel: the standard wide output stream. The
// program sets no locale, mode or code page on it.
#pragma once

#include <ostream>
#include <string_view>

namespace console {

// Where everything the program writes goes: std::wcout.
std::wostream& out() noexcept;

// Inserts narrow text byte by byte, each byte widened to the wide character
// of the same value, so it reaches the output as the same bytes, in the code
// page it was produced in.
void write_narrow(std::wostream& out, std::string_view text);

}  // namespace console
