// The Linux entry point: the product defines wmain, as on Windows.
#include <iostream>
#include <string>
#include <vector>

#include "platform/user/linux/console_stream.h"
#include "platform/user/linux/wide_text.h"

int wmain(int argc, wchar_t** argv);

int main(int argc, char** argv) {
    platform_user::install_console_stream();
    // Arguments are bytes; invalid UTF-8 in them survives the conversion, so
    // a path given on the command line reaches the file system unchanged.
    std::vector<std::wstring> arguments;
    arguments.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) arguments.push_back(platform_user::wide_from_bytes(argv[i]));
    std::vector<wchar_t*> pointers;
    for (auto& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    int result = wmain(argc, pointers.data());
    std::wcout.flush();
    return result;
}
