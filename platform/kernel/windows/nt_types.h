// Base types of the Windows x64 kernel interface, for kernel code built with
// mingw-w64 (the mingw-driver build of ostrel.sys). Windows x64 is LLP64:
// LONG and ULONG are `long`, 32 bits; pointers, ULONG_PTR and SIZE_T are 64
// bits; WCHAR is `wchar_t`, 16 bits. Names, widths and layouts are the WDK's
// (and those platform/kernel/linux/ pins for the host build).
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

#define NTAPI
// Routines and data that ntoskrnl.exe exports, referenced through the
// image's import address table (__imp_<name>), as the WDK declares them.
#define DECLSPEC_IMPORT __declspec(dllimport)
#define NTSYSAPI DECLSPEC_IMPORT
#define NTKERNELAPI DECLSPEC_IMPORT
#define FORCEINLINE inline __attribute__((__always_inline__))
#define DECLSPEC_ALIGN(x) alignas(x)
#define POINTER_ALIGNMENT alignas(8)
#define POINTER_ALIGN alignas(8)
#define MEMORY_ALLOCATION_ALIGNMENT 16
#define ANYSIZE_ARRAY 1
#define UNREFERENCED_PARAMETER(p) ((void)(p))

#define IN
#define OUT
#define OPTIONAL

typedef void VOID;
typedef void* PVOID;
typedef char CHAR, CCHAR;
typedef char* PCHAR;
typedef unsigned char UCHAR, BOOLEAN, BYTE;
typedef UCHAR* PUCHAR;
typedef BOOLEAN* PBOOLEAN;
typedef short SHORT, CSHORT;
typedef unsigned short USHORT;
typedef USHORT* PUSHORT;
typedef long LONG;
typedef LONG* PLONG;
typedef unsigned long ULONG;
typedef ULONG* PULONG;
typedef long long LONGLONG, LONG64;
typedef unsigned long long ULONGLONG, ULONG64;
typedef long long LONG_PTR;
typedef unsigned long long ULONG_PTR, SIZE_T;
typedef ULONG_PTR* PULONG_PTR;
typedef ULONG_PTR KAFFINITY;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef ULONG ACCESS_MASK;
typedef wchar_t WCHAR;  // 16-bit on Windows: string lengths count bytes of 2-byte units
typedef WCHAR* PWCH;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;
typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

#ifndef GUID_DEFINED
#define GUID_DEFINED
typedef struct _GUID {
    unsigned long Data1;
    unsigned short Data2;
    unsigned short Data3;
    unsigned char Data4[8];
} GUID;
#endif
typedef GUID* LPGUID;
typedef const GUID* LPCGUID;

typedef struct _UNICODE_STRING {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes of Buffer
    PWCH Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

#define CONTAINING_RECORD(address, type, field) \
    ((type*)((PCHAR)(address) - (ULONG_PTR)(&((type*)0)->field)))

typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
typedef CCHAR KPROCESSOR_MODE;
typedef LONG KPRIORITY;

#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31

typedef enum _MODE { KernelMode, UserMode, MaximumMode } MODE;

// LLP64, as every record below assumes.
static_assert(sizeof(long) == 4, "Windows x64 is LLP64: long is 32 bits");
static_assert(sizeof(LONG) == 4 && sizeof(ULONG) == 4);
static_assert(sizeof(LONG64) == 8 && sizeof(ULONG_PTR) == 8 && sizeof(SIZE_T) == 8 && sizeof(PVOID) == 8);

static_assert(sizeof(LARGE_INTEGER) == 8);
static_assert(sizeof(GUID) == 16);
static_assert(sizeof(UNICODE_STRING) == 16);
static_assert(offsetof(UNICODE_STRING, Buffer) == 8);
static_assert(sizeof(LIST_ENTRY) == 16);
static_assert(sizeof(WCHAR) == 2);
