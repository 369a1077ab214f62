// The base types and declaration macros of the kernel stand-in: what differs
// from the Windows build's windows/nt_base.h. Linux x86-64 is LP64, so the
// 32-bit LONG and ULONG are int32_t and uint32_t, not `long`; WCHAR is
// char16_t, 2 bytes as on Windows. The routines are ordinary functions of
// platform_kernel and the port host: the import decorations are empty.
// Everything else is declared once, for both builds, under nt/.
//
// Kernel code compiles this header with -fno-exceptions -fno-rtti and no
// standard library, so it includes nothing but freestanding C headers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define NTAPI
#define NTSYSAPI
#define NTKERNELAPI
#define STORPORTAPI
// Variadic Storport routines are __cdecl in the WDK; there is one calling
// convention here.
#define __cdecl
#define FORCEINLINE inline
#define DECLSPEC_ALIGN(x) alignas(x)

// The integer types whose spelling depends on the data model, and WCHAR.
typedef int16_t SHORT, CSHORT;
typedef uint16_t USHORT;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int64_t LONGLONG, LONG64;
typedef uint64_t ULONGLONG, ULONG64;
typedef int64_t LONG_PTR;
typedef uint64_t ULONG_PTR, SIZE_T;
typedef char16_t WCHAR;  // 16-bit, as on Windows: string lengths count bytes of 2-byte units
