// The base types and declaration macros of the Windows x64 kernel interface,
// for kernel code built with mingw-w64 (the mingw-driver build of
// ostrel.sys): what differs from the host build's linux/nt_base.h. Windows
// x64 is LLP64: LONG and ULONG are `long`, 32 bits; pointers, ULONG_PTR and
// SIZE_T are 64 bits; WCHAR is `wchar_t`, 16 bits. Everything else is
// declared once, for both builds, under nt/.
//
// Kernel code compiles this header with -ffreestanding -fno-exceptions
// -fno-rtti and no C or C++ library, so it includes nothing but the
// compiler's freestanding headers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if !defined(__MINGW32__) || !defined(__x86_64__)
#error "platform/kernel/windows/ declares the Windows x64 kernel interface for mingw-w64 (x86_64-w64-mingw32)"
#endif
// Every record of nt/ is laid out for LLP64.
#if __SIZEOF_LONG__ != 4
#error "Windows x64 is LLP64: long is 32 bits"
#endif

// x64 has one calling convention; the WDK's __cdecl on a variadic routine is
// the compiler's own keyword here.
#define NTAPI
// Routines and data that ntoskrnl.exe and storport.sys export, referenced
// through the image's import address table (__imp_<name>), as the WDK
// declares them.
#define DECLSPEC_IMPORT __declspec(dllimport)
#define NTSYSAPI DECLSPEC_IMPORT
#define NTKERNELAPI DECLSPEC_IMPORT
#define STORPORTAPI DECLSPEC_IMPORT
#define FORCEINLINE inline __attribute__((__always_inline__))
#define DECLSPEC_ALIGN(x) alignas(x)

// The integer types whose spelling depends on the data model, and WCHAR.
typedef short SHORT, CSHORT;
typedef unsigned short USHORT;
typedef long LONG;
typedef unsigned long ULONG;
typedef long long LONGLONG, LONG64;
typedef unsigned long long ULONGLONG, ULONG64;
typedef long long LONG_PTR;
typedef unsigned long long ULONG_PTR, SIZE_T;
typedef wchar_t WCHAR;  // 16-bit on Windows: string lengths count bytes of 2-byte units
