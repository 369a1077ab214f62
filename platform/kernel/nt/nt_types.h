// Base types of the Windows x64 kernel interface, with the names, widths and
// layouts the WDK gives them, for both builds: the host build's stand-in and
// the mingw-w64 build of ostrel.sys. Only what the driver and the port host
// need. The integer types themselves and the declaration macros differ by
// data model and linkage, and come from the build's own nt_base.h.
//
// Kernel code compiles this header with -fno-exceptions -fno-rtti and no
// standard library, so it includes nothing but freestanding C headers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(__MINGW32__)
#include "platform/kernel/windows/nt_base.h"
#else
#include "platform/kernel/linux/nt_base.h"
#endif

typedef void VOID;
typedef void* PVOID;
typedef char CHAR, CCHAR;
typedef char* PCHAR;
typedef unsigned char UCHAR, BOOLEAN, BYTE;
typedef UCHAR* PUCHAR;
typedef BOOLEAN* PBOOLEAN;
typedef USHORT* PUSHORT;
typedef LONG* PLONG;
typedef ULONG* PULONG;
typedef ULONG_PTR* PULONG_PTR;
typedef ULONG_PTR KAFFINITY;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef ULONG ACCESS_MASK;
typedef WCHAR* PWCH;
typedef WCHAR* PWSTR;
typedef const WCHAR* PCWSTR;

#define POINTER_ALIGNMENT alignas(8)
#define POINTER_ALIGN alignas(8)
#define MEMORY_ALLOCATION_ALIGNMENT 16
#define ANYSIZE_ARRAY 1
#define UNREFERENCED_PARAMETER(p) ((void)(p))

#define IN
#define OUT
#define OPTIONAL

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
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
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

// The field's offset comes from offsetof: taking a member's address through a
// null pointer, as the usual spelling does, is undefined behaviour. The driver
// links records with virtual members, for which offsetof is conditionally
// supported; g++ and clang++ both support it, so their warning is silenced
// here, at the one place that computes it.
#define CONTAINING_RECORD(address, type, field)                                                          \
    ((type*)((PCHAR)(address) - __extension__({                                                          \
                 _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Winvalid-offsetof\"") \
                     ULONG_PTR field_offset_ = offsetof(type, field);                                    \
                 _Pragma("GCC diagnostic pop") field_offset_;                                            \
             })))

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

// The widths every record of nt/ assumes, in either data model.
static_assert(sizeof(SHORT) == 2 && sizeof(USHORT) == 2 && sizeof(WCHAR) == 2);
static_assert(sizeof(LONG) == 4 && sizeof(ULONG) == 4);
static_assert(sizeof(LONG64) == 8 && sizeof(ULONG_PTR) == 8 && sizeof(SIZE_T) == 8 && sizeof(PVOID) == 8);

static_assert(sizeof(LARGE_INTEGER) == 8);
static_assert(sizeof(GUID) == 16);
static_assert(sizeof(UNICODE_STRING) == 16);
static_assert(offsetof(UNICODE_STRING, Buffer) == 8);
static_assert(sizeof(LIST_ENTRY) == 16);
