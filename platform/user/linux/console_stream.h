// The console stream of the program: std::wcout writing bytes.
//
// The program inserts narrow texts into std::wcout one byte at a time, each
// widened to the wchar_t of the same value, as it does on Windows, where the
// C locale writes such a character back as the same byte. glibc's wcout in
// the "C" locale fails instead on values above 0x7F and then drops all later
// output. So wcout gets a stream buffer that writes each wchar_t 0..255 as
// that byte, and anything else as '?', to file descriptor 1.
#pragma once

namespace ostrel::user {

// Installs the buffer in std::wcout, with every insertion flushed at once as
// a Windows console write is; also flushes it at exit.
void install_console_stream();

}  // namespace ostrel::user
