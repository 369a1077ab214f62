// Opens the device interface named by its argument with kelvad's access and
// flags, and prints the outcome: "opened", or the Win32 error code.
#include <cstdio>

#include "platform/user/win32.h"

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 2;
    HANDLE device = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        std::printf("error %lu\n", static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    std::printf("opened\n");
    CloseHandle(device);
    return 0;
}
