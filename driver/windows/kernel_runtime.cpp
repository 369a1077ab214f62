// What the Visual Studio compiler's generated code expects from a runtime
// library that kernel code does not have. The host build's compiler gets the
// same from its C++ ABI library (__cxa_pure_virtual).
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
