// Base types of the kernel stand-in, with the names, widths and x64 layouts
// that the Windows kernel uses. Only what the driver and the port host need.
//
// Kernel code compiles this header with -fno-exceptions -fno-rtti and no
// standard library, so it includes nothing but freestanding C headers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define NTAPI
#define NTSYSAPI
#define FORCEINLINE inline
#define DECLSPEC_ALIGN(x) alignas(x)
#define POINTER_ALIGNMENT alignas(8)
#define POINTER_ALIGN alignas(8)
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
typedef int16_t SHORT, CSHORT;
typedef uint16_t USHORT;
typedef USHORT* PUSHORT;
typedef int32_t LONG;
typedef LONG* PLONG;
typedef uint32_t ULONG;
typedef ULONG* PULONG;
typedef int64_t LONGLONG, LONG64;
typedef uint64_t ULONGLONG, ULONG64;
typedef int64_t LONG_PTR;
typedef uint64_t ULONG_PTR, SIZE_T;
typedef ULONG_PTR* PULONG_PTR;
typedef ULONG_PTR KAFFINITY;
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef ULONG ACCESS_MASK;
typedef char16_t WCHAR;  // 16-bit, as on Windows: string lengths count bytes of 2-byte units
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
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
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
#define CONTAINING_RECORD(address, type, field)                                       \
    ((type*)((PCHAR)(address) - __extension__({                                       \
                 _Pragma("GCC diagnostic push")                                       \
                 _Pragma("GCC diagnostic ignored \"-Winvalid-offsetof\"")            \
                 ULONG_PTR field_offset_ = offsetof(type, field);                     \
                 _Pragma("GCC diagnostic pop")                                        \
                 field_offset_;                                                       \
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

static_assert(sizeof(LARGE_INTEGER) == 8);
static_assert(sizeof(GUID) == 16);
static_assert(sizeof(UNICODE_STRING) == 16);
static_assert(offsetof(UNICODE_STRING, Buffer) == 8);
static_assert(sizeof(LIST_ENTRY) == 16);
static_assert(sizeof(WCHAR) == 2);
