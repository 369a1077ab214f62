// The Linux entry point: the product defines wmain, as on Windows.
#include <malloc.h>

#include <iostream>
#include <string>
#include <vector>

#include "platform/user/linux/console_stream.h"
#include "platform/user/linux/wide_text.h"

int wmain(int argc, wchar_t** argv);

// Memory freed at the top of the heap stays for the next allocation up to
// this much: the serving loop allocates and frees a few kilobytes per
// command, and at depth the heap's top moves across glibc's default
// threshold (128 KiB) so often that each crossing hands memory back to the
// kernel only to ask for it again at once (brk, and the page faults after).
constexpr int heap_kept_bytes = 64 << 20;
// Setting the threshold above stops glibc from raising its mmap threshold
// as it goes; without this a transfer of a megabyte would map and unmap its
// buffer for every command.
constexpr int mapped_from_bytes = 8 << 20;

int main(int argc, char** argv) {
    mallopt(M_TRIM_THRESHOLD, heap_kept_bytes);
    mallopt(M_MMAP_THRESHOLD, mapped_from_bytes);
    ostrel::user::install_console_stream();
    // Arguments are bytes; invalid UTF-8 in them survives the conversion, so
    // a path given on the command line reaches the file system unchanged.
    std::vector<std::wstring> arguments;
    arguments.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) arguments.push_back(ostrel::user::wide_from_bytes(argv[i]));
    std::vector<wchar_t*> pointers;
    for (auto& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    int result = wmain(argc, pointers.data());
    std::wcout.flush();
    return result;
}
