#include "shell/error_report.h"

#include <cstdint>
#include <string>

#include "shell/console.h"

namespace error_report {

void write_line(std::wostream& out, const win::windows_error& error) {
    // Win32 codes are unsigned 32-bit: a code of 2^31 or more never shows a
    // minus sign.
    const auto code = static_cast<std::uint32_t>(error.code().value());
    out << L"error " << std::to_wstring(code) << L": ";
    console::write_narrow(out, error.what());
    console::write_narrow(out, "\n");
}

void write_line(std::wostream& out, const std::exception& error) {
    console::write_narrow(out, "error: ");
    console::write_narrow(out, error.what());
    console::write_narrow(out, "\n");
}

void write_unknown_line(std::wostream& out) {
    console::write_narrow(out, "error occurred\n");
}

}  // namespace error_report
