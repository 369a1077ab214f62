// What the compilers' generated code expects from a runtime library that
// kernel code does not have: the trap for a call through a pure virtual slot,
// under the name each compiler's C++ ABI gives it. Visual Studio's (the WDK
// build) calls _purecall; g++'s Itanium C++ ABI, which mingw-w64 uses (the
// mingw-driver build), calls __cxa_pure_virtual. Each build leaves the other
// unreferenced. The host build gets __cxa_pure_virtual from its C++ ABI
// library.
#include "platform/kernel/storport.h"

namespace {

// FAST_FAIL_FATAL_APP_EXIT, the code the C runtime's abort() fails with. In
// kernel mode a fast fail is a bug check (KERNEL_SECURITY_CHECK_FAILURE).
constexpr unsigned int fatal_exit = 7;

}  // namespace

// A call through a pure virtual slot, from a constructor or destructor of an
// abstract base: a driver bug with nothing to return to.
extern "C" int __cdecl _purecall() {
    __fastfail(fatal_exit);
}

extern "C" void __cdecl __cxa_pure_virtual() {
    __fastfail(fatal_exit);
}
