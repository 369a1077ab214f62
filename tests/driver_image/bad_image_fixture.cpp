// A kernel image made to break every rule of check_image.py, to show that the
// check catches each: it imports from kernel32.dll, imports a routine of
// ntoskrnl.exe that ntoskrnl.def does not list, has a TLS directory and a
// writable and executable section, and is linked for the Windows GUI
// subsystem with an entry point other than DriverEntry (CMakeLists.txt).
extern "C" __declspec(dllimport) void Sleep(unsigned long milliseconds);
extern "C" __declspec(dllimport) void* ExAllocatePool(int pool_type, unsigned long long bytes);

// The linker makes a TLS directory of the symbol _tls_used
// (IMAGE_TLS_DIRECTORY64, 40 bytes).
extern "C" const unsigned long long _tls_used[5] = {};

// Code in a writable section.
__asm__(".section .wx,\"wx\"\n\tret\n\t.text");

extern "C" long DriverEntry(void*, void*) {
    Sleep(1);
    return ExAllocatePool(0, 8) ? 0 : 1;
}

extern "C" long not_driver_entry(void* driver_object, void* registry_path) {
    return DriverEntry(driver_object, registry_path);
}
