// The I/O manager's objects and routines: IRPs and their stack locations,
// driver, device and file objects, MDLs, device interfaces, strings.
// Layouts are the Windows x64 ones (static_asserts at the end); members the
// driver never touches are left reserved. The routines are exports of
// ntoskrnl.exe (in the host build, of platform_kernel).
#pragma once

#include "platform/kernel/nt/nt_objects.h"

// ---- device-control codes ----
#define CTL_CODE(DeviceType, Function, Method, Access) \
    (((ULONG)(DeviceType) << 16) | ((ULONG)(Access) << 14) | ((ULONG)(Function) << 2) | (ULONG)(Method))
// The device type fills the top 16 bits, above access (bits 14-15), function (bits 2-13) and
// method (bits 0-1). CTL_CODE(FILE_DEVICE_MASS_STORAGE, 0x100, METHOD_BUFFERED, FILE_ANY_ACCESS)
// is 0x2d0000 | 0x400 = 0x2d0400, from which the mask and shift give back 0x2d.
#define DEVICE_TYPE_FROM_CTL_CODE(code) (((ULONG)(code)&0xffff0000) >> 16)
#define METHOD_FROM_CTL_CODE(code) ((ULONG)((code)&3))

// Input and output share the one SystemBuffer, so a handler must finish reading its input before
// it writes output over it.
#define METHOD_BUFFERED 0
// In both direct methods the input arrives in SystemBuffer, while the caller's second buffer is
// described by the MDL in MdlAddress.
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
// Passes the caller's own pointers in Type3InputBuffer and UserBuffer. For a user-mode request
// they are meaningful only in that process's context and must be probed before use.
#define METHOD_NEITHER 3

// CTL_CODE shifts these left by 14: read access becomes 0x4000, write access 0x8000, both together
// 0xc000.
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002

typedef ULONG DEVICE_TYPE;
#define FILE_DEVICE_CONTROLLER 0x00000004
#define FILE_DEVICE_DISK 0x00000007
#define FILE_DEVICE_BUS_EXTENDER 0x0000002a
#define FILE_DEVICE_MASS_STORAGE 0x0000002d

// ---- major function codes ----
#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
// An alias: SCSI requests and internal device controls arrive through the same dispatch slot,
// 0x0f, so the major code cannot tell them apart.
#define IRP_MJ_SCSI IRP_MJ_INTERNAL_DEVICE_CONTROL
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_PNP 0x1b
// The highest code, not a count: a table indexed by major function needs 0x1b + 1 = 28 entries.
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

// IRP.Flags
#define IRP_NOCACHE 0x00000001
#define IRP_SYNCHRONOUS_API 0x00000004
// At completion of a buffered request, IRP_INPUT_OPERATION makes the I/O manager copy SystemBuffer
// back to UserBuffer, and IRP_DEALLOCATE_BUFFER makes it free SystemBuffer.
#define IRP_BUFFERED_IO 0x00000010
#define IRP_DEALLOCATE_BUFFER 0x00000020
#define IRP_INPUT_OPERATION 0x00000040
#define IRP_CREATE_OPERATION 0x00000080
#define IRP_CLOSE_OPERATION 0x00000400

// IO_STACK_LOCATION.Control
#define SL_PENDING_RETURNED 0x01

typedef struct _IO_STATUS_BLOCK {
    union {
        // Four bytes of an eight-byte union: storing Status leaves the upper half of Pointer as it
        // was.
        NTSTATUS Status;
        PVOID Pointer;
    };
    // For a buffered request this is also how many bytes are copied back to the caller, so it must
    // not exceed the output buffer's length.
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef struct _FILE_OBJECT FILE_OBJECT, *PFILE_OBJECT;
typedef struct _IRP IRP, *PIRP;
typedef struct _IO_STACK_LOCATION IO_STACK_LOCATION, *PIO_STACK_LOCATION;

// ---- MDL ----
typedef struct _MDL {
    struct _MDL* Next;
    CSHORT Size;
    CSHORT MdlFlags;
    PEPROCESS Process;
    // Holds a usable address only while MDL_MAPPED_TO_SYSTEM_VA or MDL_SOURCE_IS_NONPAGED_POOL is
    // set in MdlFlags.
    PVOID MappedSystemVa;
    PVOID StartVa;  // page-aligned
    ULONG ByteCount;
    ULONG ByteOffset;  // of the buffer within its first page
} MDL, *PMDL;

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
// Pages locked by MmProbeAndLockPages must be released with MmUnlockPages before the MDL is freed.
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE 0x0008

typedef enum _MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2 } MEMORY_CACHING_TYPE;
typedef enum _LOCK_OPERATION { IoReadAccess, IoWriteAccess, IoModifyAccess } LOCK_OPERATION;
typedef enum _MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 } MM_PAGE_PRIORITY;
// This bit and the next are ORed into the Priority argument of a mapping call, clear of the small
// MM_PAGE_PRIORITY values: NormalPagePriority | MdlMappingNoExecute is 0x40000010.
#define MdlMappingNoWrite 0x80000000
#define MdlMappingNoExecute 0x40000000

#define PAGE_SIZE 0x1000
// Splits an address together with BYTE_OFFSET: 0x12345678 gives page 0x12345000 and offset 0x678,
// the same split an MDL keeps in StartVa and ByteOffset.
#define PAGE_ALIGN(va) ((PVOID)((ULONG_PTR)(va) & ~(ULONG_PTR)(PAGE_SIZE - 1)))
#define BYTE_OFFSET(va) ((ULONG)((ULONG_PTR)(va) & (PAGE_SIZE - 1)))

// ---- routine types ----
typedef NTSTATUS DRIVER_INITIALIZE(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
// The routine types are function types with a separate pointer type, so a driver can declare its
// routine with the function type and have the compiler check the definition against it.
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
typedef NTSTATUS DRIVER_DISPATCH(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;
typedef VOID DRIVER_UNLOAD(PDRIVER_OBJECT DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
typedef NTSTATUS DRIVER_ADD_DEVICE(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject);
typedef DRIVER_ADD_DEVICE* PDRIVER_ADD_DEVICE;
typedef VOID DRIVER_STARTIO(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_STARTIO* PDRIVER_STARTIO;
// Entered with the system cancel spin lock held; the routine must release it, restoring the IRQL
// saved in Irp->CancelIrql.
typedef VOID DRIVER_CANCEL(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_CANCEL* PDRIVER_CANCEL;
// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion and leaves the IRP with the driver.
// Any other return lets it go on upward, and then a routine that finds PendingReturned set must
// call IoMarkIrpPending to carry the mark to its own location.
typedef NTSTATUS IO_COMPLETION_ROUTINE(PDEVICE_OBJECT DeviceObject, PIRP Irp, PVOID Context);
typedef IO_COMPLETION_ROUTINE* PIO_COMPLETION_ROUTINE;

// ---- IRP ----
struct _IRP {
    CSHORT Type;
    USHORT Size;
    ULONG Reserved0;
    PMDL MdlAddress;
    ULONG Flags;
    // The members overlay one another, so which one is valid depends on the kind of request; a
    // buffered one uses SystemBuffer.
    union {
        struct _IRP* MasterIrp;
        LONG IrpCount;
        PVOID SystemBuffer;
    } AssociatedIrp;
    LIST_ENTRY ThreadListEntry;
    // Must be filled in before IofCompleteRequest, since the final status and byte count are taken
    // from here.
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    // Set during completion from SL_PENDING_RETURNED in the Control byte of the stack location
    // just finished.
    BOOLEAN PendingReturned;
    CHAR StackCount;
    // One-based, and counted downward: a new IRP with StackCount 2 starts at 3, the first
    // IofCallDriver makes it 2 and the second 1. It must move together with CurrentStackLocation.
    CHAR CurrentLocation;
    BOOLEAN Cancel;
    KIRQL CancelIrql;
    CCHAR ApcEnvironment;
    UCHAR AllocationFlags;
    PIO_STATUS_BLOCK UserIosb;
    PKEVENT UserEvent;
    union {
        struct {
            PVOID UserApcRoutine;
            PVOID UserApcContext;
        } AsynchronousParameters;
        LARGE_INTEGER AllocationSize;
    } Overlay;
    PDRIVER_CANCEL CancelRoutine;
    PVOID UserBuffer;
    union {
        struct {
            union {
                struct {
                    LIST_ENTRY ListEntry;
                    ULONG SortKey;
                    BOOLEAN Inserted;
                } DeviceQueueEntry;
                // Four pointers of scratch space for the driver that currently owns the IRP. They
                // overlay DeviceQueueEntry, so a driver that puts the IRP on a device queue cannot
                // also keep data here.
                PVOID DriverContext[4];
            };
            PETHREAD Thread;
            PCHAR AuxiliaryBuffer;
            LIST_ENTRY ListEntry;  // free for the driver that owns the IRP
            union {
                PIO_STACK_LOCATION CurrentStackLocation;
                ULONG PacketType;
            };
            PFILE_OBJECT OriginalFileObject;
            PVOID IrpExtension;
        } Overlay;
        PVOID CompletionKey;
    } Tail;
};

// Holds one driver layer's view of the request. MajorFunction decides which member of Parameters
// is valid.
struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    union {
        struct {
            PVOID SecurityContext;
            POINTER_ALIGNMENT ULONG Options;
            POINTER_ALIGNMENT USHORT FileAttributes;
            USHORT ShareAccess;
            POINTER_ALIGNMENT ULONG EaLength;
        } Create;
        struct {
            ULONG OutputBufferLength;
            // The alignment gives each ULONG its own eight-byte slot: the lengths land at offsets
            // 8 and 16 and the control code at 24. Without it InputBufferLength would fall at 12.
            POINTER_ALIGNMENT ULONG InputBufferLength;
            POINTER_ALIGNMENT ULONG IoControlCode;
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        // A generic view of the same 32 bytes: Argument1 overlays OutputBufferLength and Argument3
        // overlays IoControlCode. For IRP_MJ_SCSI, Argument1 is where the WDK's
        // Parameters.Scsi.Srb pointer lies.
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    // Stored by the driver above in the location it prepares for the next one, and run when the
    // IRP completes back past that location.
    PIO_COMPLETION_ROUTINE CompletionRoutine;
    PVOID Context;
};

// ---- driver, device and file objects ----
typedef struct _DRIVER_EXTENSION {
    PDRIVER_OBJECT DriverObject;
    PDRIVER_ADD_DEVICE AddDevice;
    ULONG Count;
    UNICODE_STRING ServiceKeyName;
} DRIVER_EXTENSION, *PDRIVER_EXTENSION;

struct _DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    // Head of the list of this driver's devices, linked through NextDevice. Deleting a device
    // unlinks it, so an unload loop must fetch the next pointer before the delete or reread this
    // head.
    PDEVICE_OBJECT DeviceObject;
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    PVOID DriverSection;
    PDRIVER_EXTENSION DriverExtension;
    UNICODE_STRING DriverName;
    PUNICODE_STRING HardwareDatabase;
    PVOID FastIoDispatch;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_STARTIO DriverStartIo;
    PDRIVER_UNLOAD DriverUnload;
    // 28 pointers from offset 112, so the object ends at 112 + 224 = 336.
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

// 16-byte aligned, as the WDK declares it (DECLSPEC_ALIGN(MEMORY_ALLOCATION_ALIGNMENT)).
struct DECLSPEC_ALIGN(MEMORY_ALLOCATION_ALIGNMENT) _DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT NextDevice;
    // The device stacked directly on top of this one, unlike NextDevice, which links siblings
    // created by the same driver.
    PDEVICE_OBJECT AttachedDevice;
    PIRP CurrentIrp;
    PVOID Timer;
    ULONG Flags;
    ULONG Characteristics;
    PVOID Vpb;
    // Points at the per-device memory whose size was given to IoCreateDevice; it goes away with
    // the device.
    PVOID DeviceExtension;
    DEVICE_TYPE DeviceType;
    // How many stack locations an IRP sent to this device needs; a sender passes it to
    // IoAllocateIrp.
    CCHAR StackSize;
    // StackSize is the byte at 76, so the padding starts at 77 and runs to 0x148 = 328. The
    // 16-byte alignment then rounds the size up to the 336 asserted below.
    UCHAR Reserved[0x148 - 77];  // queue, DPC, lock and the rest: neither the driver nor the stand-in touches them
};

// Governs reads and writes; device controls follow the method bits of their control code instead.
#define DO_BUFFERED_IO 0x00000004
// Set by IoCreateDevice. The I/O manager clears it for devices created during driver
// initialization, but an AddDevice routine must clear it itself or the device cannot be opened or
// attached to.
#define DO_DEVICE_INITIALIZING 0x00000080
// Belongs in DeviceCharacteristics, not in Flags like the two DO_ bits above.
#define FILE_DEVICE_SECURE_OPEN 0x00000100

struct _FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVOID Vpb;
    PVOID FsContext;
    PVOID FsContext2;
    PVOID SectionObjectPointer;
    PVOID PrivateCacheMap;
    NTSTATUS FinalStatus;
    struct _FILE_OBJECT* RelatedFileObject;
    BOOLEAN LockOperation;
    BOOLEAN DeletePending;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    BOOLEAN DeleteAccess;
    BOOLEAN SharedRead;
    BOOLEAN SharedWrite;
    BOOLEAN SharedDelete;
    ULONG Flags;
    UNICODE_STRING FileName;
    LARGE_INTEGER CurrentByteOffset;
    ULONG Waiters;
    ULONG Busy;
    PVOID LastLock;
    KEVENT Lock;
    KEVENT Event;
    PVOID CompletionContext;
    KSPIN_LOCK IrpListLock;
    LIST_ENTRY IrpList;
    PVOID FileObjectExtension;
};

// Object types in the Type field of I/O objects.
#define IO_TYPE_DRIVER 0x00000004
#define IO_TYPE_FILE 0x00000005
#define IO_TYPE_IRP 0x00000006
#define IO_TYPE_DEVICE 0x00000003

// ---- stack location helpers (inline, as in the WDK) ----
FORCEINLINE PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) {
    return Irp->Tail.Overlay.CurrentStackLocation;
}
// Locations are used from the end of the array toward its start, so the next lower driver's
// location is one element before the current one. The IRP must still have a location left.
FORCEINLINE PIO_STACK_LOCATION IoGetNextIrpStackLocation(PIRP Irp) {
    return Irp->Tail.Overlay.CurrentStackLocation - 1;
}
// Cancels in advance the decrement IofCallDriver makes: CurrentLocation 2 becomes 3 here and 2
// again in the call, so the lower driver gets this same location. The caller must therefore not
// set a completion routine, which would overwrite the one stored for the driver above.
FORCEINLINE VOID IoSkipCurrentIrpStackLocation(PIRP Irp) {
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
}
// Must run before the IRP is queued or otherwise becomes completable elsewhere, because the IRP
// may be gone afterwards. The dispatch routine must then return STATUS_PENDING.
FORCEINLINE VOID IoMarkIrpPending(PIRP Irp) {
    IoGetCurrentIrpStackLocation(Irp)->Control |= SL_PENDING_RETURNED;
}

extern "C" {
// ---- IRPs ----
NTKERNELAPI PIRP NTAPI IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota);
NTKERNELAPI VOID NTAPI IoFreeIrp(PIRP Irp);
// A threaded IRP: completing it copies the status into IoStatusBlock, copies
// METHOD_BUFFERED output into OutputBuffer, sets Event and frees the IRP.
NTKERNELAPI PIRP NTAPI IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject,
                                                     PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer,
                                                     ULONG OutputBufferLength, BOOLEAN InternalDeviceIoControl,
                                                     PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock);
NTKERNELAPI NTSTATUS NTAPI IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Ends the caller's ownership: the IRP may already be freed when this returns, so anything still
// needed from it must be read first.
NTKERNELAPI VOID NTAPI IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);

// ---- devices ----
NTKERNELAPI NTSTATUS NTAPI IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize,
                                          PUNICODE_STRING DeviceName, DEVICE_TYPE DeviceType,
                                          ULONG DeviceCharacteristics, BOOLEAN Exclusive, PDEVICE_OBJECT* DeviceObject);
NTKERNELAPI VOID NTAPI IoDeleteDevice(PDEVICE_OBJECT DeviceObject);

// ---- MDLs ----
NTKERNELAPI PMDL NTAPI IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota,
                                     PIRP Irp);
NTKERNELAPI VOID NTAPI IoFreeMdl(PMDL Mdl);
// For buffers in nonpaged memory. It makes MappedSystemVa valid without locking, so the MDL needs
// neither MmUnlockPages nor MmUnmapLockedPages.
NTKERNELAPI VOID NTAPI MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList);
// Reports failure by raising an exception, not by a return value, so calls on user buffers belong
// inside a structured exception handler.
NTKERNELAPI VOID NTAPI MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                           LOCK_OPERATION Operation);
NTKERNELAPI VOID NTAPI MmUnlockPages(PMDL MemoryDescriptorList);
NTKERNELAPI PVOID NTAPI MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                                     MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress,
                                                     ULONG BugCheckOnFailure, ULONG Priority);
NTKERNELAPI VOID NTAPI MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList);

// ---- device interfaces ----
NTKERNELAPI NTSTATUS NTAPI IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject,
                                                     const GUID* InterfaceClassGuid, PUNICODE_STRING ReferenceString,
                                                     PUNICODE_STRING SymbolicLinkName);
NTKERNELAPI NTSTATUS NTAPI IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);

// ---- strings and memory ----
NTKERNELAPI VOID NTAPI RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
// Frees a string that a kernel routine allocated (IoRegisterDeviceInterface).
NTKERNELAPI VOID NTAPI RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);
// Returns the number of leading bytes that match, not an ordering as memcmp does: the blocks are
// equal when the result is Length.
NTKERNELAPI SIZE_T NTAPI RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length);
}

#define IoCallDriver(DeviceObject, Irp) IofCallDriver(DeviceObject, Irp)
#define IoCompleteRequest(Irp, PriorityBoost) IofCompleteRequest(Irp, PriorityBoost)

// Reuses an address the MDL already has and maps the pages only if neither flag is set.
// BugCheckOnFailure is FALSE, so a failed mapping comes back as NULL and callers must test for it.
FORCEINLINE PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority) {
    if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return Mdl->MappedSystemVa;
    return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, NULL, FALSE, Priority);
}
// The buffer's address as originally described, not a system mapping: for a user buffer it belongs
// to that process's address space.
FORCEINLINE PVOID MmGetMdlVirtualAddress(PMDL Mdl) {
    return (PVOID)((PCHAR)Mdl->StartVa + Mdl->ByteOffset);
}
FORCEINLINE ULONG MmGetMdlByteCount(PMDL Mdl) {
    return Mdl->ByteCount;
}

#define RtlCopyMemory(Destination, Source, Length) __builtin_memcpy((Destination), (Source), (Length))
#define RtlMoveMemory(Destination, Source, Length) __builtin_memmove((Destination), (Source), (Length))
// Length comes before Fill, the reverse of memset's order.
#define RtlFillMemory(Destination, Length, Fill) __builtin_memset((Destination), (Fill), (Length))
#define RtlZeroMemory(Destination, Length) __builtin_memset((Destination), 0, (Length))
// True when the blocks match, the opposite sense of memcmp; a zero Length counts as equal.
#define RtlEqualMemory(Source1, Source2, Length) (!__builtin_memcmp((Source1), (Source2), (Length)))

// x64 layouts the driver may read by offset.
static_assert(sizeof(IO_STATUS_BLOCK) == 16);
static_assert(sizeof(MDL) == 48);
static_assert(offsetof(MDL, MappedSystemVa) == 24);
static_assert(offsetof(MDL, ByteCount) == 40);
static_assert(sizeof(IRP) == 208);
static_assert(offsetof(IRP, MdlAddress) == 8);
static_assert(offsetof(IRP, AssociatedIrp) == 24);
static_assert(offsetof(IRP, IoStatus) == 48);
static_assert(offsetof(IRP, StackCount) == 66);
static_assert(offsetof(IRP, UserIosb) == 72);
static_assert(offsetof(IRP, UserEvent) == 80);
static_assert(offsetof(IRP, UserBuffer) == 112);
static_assert(offsetof(IRP, Tail.Overlay.Thread) == 152);
static_assert(offsetof(IRP, Tail.Overlay.ListEntry) == 168);
static_assert(offsetof(IRP, Tail.Overlay.CurrentStackLocation) == 184);
static_assert(offsetof(IRP, Tail.Overlay.OriginalFileObject) == 192);
static_assert(sizeof(IO_STACK_LOCATION) == 72);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.InputBufferLength) == 16);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.IoControlCode) == 24);
static_assert(offsetof(IO_STACK_LOCATION, Parameters.DeviceIoControl.Type3InputBuffer) == 32);
static_assert(offsetof(IO_STACK_LOCATION, DeviceObject) == 40);
static_assert(offsetof(IO_STACK_LOCATION, FileObject) == 48);
static_assert(sizeof(DRIVER_OBJECT) == 336);
static_assert(offsetof(DRIVER_OBJECT, DriverExtension) == 48);
static_assert(offsetof(DRIVER_OBJECT, DriverUnload) == 104);
static_assert(offsetof(DRIVER_OBJECT, MajorFunction) == 112);
static_assert(sizeof(DEVICE_OBJECT) == 336);
static_assert(alignof(DEVICE_OBJECT) == 16);
static_assert(offsetof(DEVICE_OBJECT, DeviceExtension) == 64);
static_assert(offsetof(DEVICE_OBJECT, StackSize) == 76);
static_assert(sizeof(FILE_OBJECT) == 216);
static_assert(offsetof(FILE_OBJECT, FsContext) == 24);
static_assert(offsetof(FILE_OBJECT, FileName) == 88);
