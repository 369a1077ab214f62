// The Storport interface of a virtual miniport: registration, the port
// configuration, the Hw* callbacks and the StorPort* routines, which
// storport.sys exports and, in the host build, the port host (platform/port/)
// implements. Layouts are the Windows x64 ones. mingw-w64's ddk/storport.h
// and ddk/srb.h are those of Windows Server 2003: no virtual miniport
// (VIRTUAL_HW_INITIALIZATION_DATA, HwProcessServiceRequest), no extended
// request block, no StorPortExtendedFunction, a PORT_CONFIGURATION_INFORMATION
// that ends at WmiDataProvider (no SynchronizationModel, VirtualDevice,
// FeatureSupport). So all of it is declared here for that build too.
#pragma once

#include "platform/kernel/nt/nt_io.h"
#include "platform/kernel/nt/nt_srb.h"

// Declares the binary contract between a virtual miniport and the Storport port driver. The
// miniport fills VIRTUAL_HW_INITIALIZATION_DATA with its callbacks and extension sizes and passes
// it to StorPortInitialize; the port then calls HwFindAdapter, which completes a
// PORT_CONFIGURATION_INFORMATION, and later HwInitialize. Requests arrive through HwStartIo and go
// back through StorPortNotification, while service IRPs arrive through HwProcessServiceRequest and
// go back through StorPortCompleteServiceIrp. Both sides read the structures by offset, so member
// order and width must not change; the assertions at the end check key offsets.
typedef enum _INTERFACE_TYPE {
    InterfaceTypeUndefined = -1,
    Internal = 0,
    Isa,
    Eisa,
    MicroChannel,
    TurboChannel,
    PCIBus
} INTERFACE_TYPE;
typedef enum _KINTERRUPT_MODE { LevelSensitive, Latched } KINTERRUPT_MODE;
typedef enum _DMA_WIDTH { Width8Bits, Width16Bits, Width32Bits, Width64Bits, WidthNoWrap, MaximumDmaWidth } DMA_WIDTH;
typedef enum _DMA_SPEED { Compatible, TypeA, TypeB, TypeC, TypeF, MaximumDmaSpeed } DMA_SPEED;
typedef enum _STOR_SYNCHRONIZATION_MODEL {
    StorSynchronizeHalfDuplex,
    StorSynchronizeFullDuplex
} STOR_SYNCHRONIZATION_MODEL;
typedef enum _INTERRUPT_SYNCHRONIZATION_MODE {
    InterruptSupportNone,
    InterruptSynchronizeAll,
    InterruptSynchronizePerMessage
} INTERRUPT_SYNCHRONIZATION_MODE;

typedef struct _ACCESS_RANGE {
    PHYSICAL_ADDRESS RangeStart;
    ULONG RangeLength;
    BOOLEAN RangeInMemory;
} ACCESS_RANGE, *PACCESS_RANGE;

// Takes 24 bytes: the ULONG ends at 20 and the 8-byte alignment adds four. DumpRegion embeds it,
// so the members after DumpRegion depend on that padding.
typedef struct _MEMORY_REGION {
    PUCHAR VirtualBase;
    PHYSICAL_ADDRESS PhysicalBase;
    ULONG Length;
} MEMORY_REGION, *PMEMORY_REGION;

// Values of PORT_CONFIGURATION_INFORMATION members.
#define SCSI_DMA64_MINIPORT_SUPPORTED 0x01
// These are bits for the UCHAR Dma64BitAddresses. The port reports its own support with 0x80 and
// the miniport adds its bit, for example 0x80 | 0x02 = 0x82, so the miniport should OR its value
// in and not overwrite the byte.
#define SCSI_DMA64_MINIPORT_FULL64BIT_SUPPORTED 0x02
#define SCSI_DMA64_SYSTEM_SUPPORTS_64 0x80

// MapBuffers takes one of these four values, not a flag set, which is why it is a UCHAR and not a
// BOOLEAN. Comparing it with TRUE would match only the value 1 and miss 2 and 3.
#define STOR_MAP_NO_BUFFERS 0
#define STOR_MAP_ALL_BUFFERS 1
#define STOR_MAP_NON_READ_WRITE_BUFFERS 2
#define STOR_MAP_ALL_BUFFERS_INCLUDING_READ_WRITE 3

// These are plain numbers for SrbType and AddressType in the port configuration. Registration uses
// the separate SRB_TYPE_FLAG_ and ADDRESS_TYPE_FLAG_ bits, and the two sets must not be mixed.
#define SRB_TYPE_SCSI_REQUEST_BLOCK 0
#define SRB_TYPE_STORAGE_REQUEST_BLOCK 1
#define STORAGE_ADDRESS_TYPE_BTL8 0

// The casts fix the width of the all-ones pattern: 0xFFFFFFFF here and 0xFF for SP_UNTAGGED.
// Without the cast, ~0 is the int -1, and a UCHAR holding 0xFF, promoted to 255, would never equal
// it.
#define SP_UNINITIALIZED_VALUE ((ULONG)~0)
#define SP_UNTAGGED ((UCHAR)~0)

// PORT_CONFIGURATION_INFORMATION.FeatureSupport
#define STOR_ADAPTER_FEATURE_DEVICE_TELEMETRY 0x00000001
#define STOR_ADAPTER_FEATURE_STOP_UNIT_DURING_POWER_DOWN 0x00000002
#define STOR_ADAPTER_UNCACHED_EXTENSION_NUMA_NODE_PREFERRED 0x00000004
#define STOR_ADAPTER_DMA_V3_PREFERRED 0x00000008
#define STOR_ADAPTER_FEATURE_ABORT_COMMAND 0x00000010

typedef struct _PORT_CONFIGURATION_INFORMATION PORT_CONFIGURATION_INFORMATION, *PPORT_CONFIGURATION_INFORMATION;

// A function type, not a pointer: a driver can declare its routine with it and have the compiler
// check the definition against the signature. The P name is the pointer stored in the structures.
// The other callbacks below follow the same pattern.
typedef BOOLEAN HW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE(PVOID HwDeviceExtension, ULONG MessageId);
typedef HW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE* PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE;

struct _PORT_CONFIGURATION_INFORMATION {
    ULONG Length;  // sizeof(PORT_CONFIGURATION_INFORMATION)
    ULONG SystemIoBusNumber;
    INTERFACE_TYPE AdapterInterfaceType;
    ULONG BusInterruptLevel;
    ULONG BusInterruptVector;
    KINTERRUPT_MODE InterruptMode;
    ULONG MaximumTransferLength;
    ULONG NumberOfPhysicalBreaks;
    ULONG DmaChannel;
    ULONG DmaPort;
    DMA_WIDTH DmaWidth;
    DMA_SPEED DmaSpeed;
    ULONG AlignmentMask;
    ULONG NumberOfAccessRanges;
    // A pointer to an array of unknown bound, so an element is reached as (*AccessRanges)[i], with
    // i below NumberOfAccessRanges. The type carries no length that could check the index.
    ACCESS_RANGE (*AccessRanges)[];
    PVOID MiniportDumpData;
    PVOID Reserved;
    UCHAR NumberOfBuses;
    CCHAR InitiatorBusId[8];
    BOOLEAN ScatterGather;
    BOOLEAN Master;
    BOOLEAN CachesData;
    BOOLEAN AdapterScansDown;
    BOOLEAN AtdiskPrimaryClaimed;
    BOOLEAN AtdiskSecondaryClaimed;
    BOOLEAN Dma32BitAddresses;
    BOOLEAN DemandMode;
    UCHAR MapBuffers;
    BOOLEAN NeedPhysicalAddresses;
    BOOLEAN TaggedQueuing;
    BOOLEAN AutoRequestSense;
    BOOLEAN MultipleRequestPerLu;
    BOOLEAN ReceiveEvent;
    BOOLEAN RealModeInitialized;
    BOOLEAN BufferAccessScsiPortControlled;
    UCHAR MaximumNumberOfTargets;
    UCHAR SrbType;
    UCHAR AddressType;
    // These two bytes end at offset 110, and the compiler adds two more so that SlotNumber falls
    // on 112.
    UCHAR ReservedUchars[2];
    ULONG SlotNumber;
    ULONG BusInterruptLevel2;
    ULONG BusInterruptVector2;
    KINTERRUPT_MODE InterruptMode2;
    ULONG DmaChannel2;
    ULONG DmaPort2;
    DMA_WIDTH DmaWidth2;
    DMA_SPEED DmaSpeed2;
    ULONG DeviceExtensionSize;
    ULONG SpecificLuExtensionSize;
    ULONG SrbExtensionSize;
    UCHAR Dma64BitAddresses;
    BOOLEAN ResetTargetSupported;
    UCHAR MaximumNumberOfLogicalUnits;
    BOOLEAN WmiDataProvider;
    // Begins at 160, right after the byte-sized WmiDataProvider at 159. Four bytes of padding
    // follow it, because the interrupt routine pointer needs 8-byte alignment and so lands on 168.
    STOR_SYNCHRONIZATION_MODEL SynchronizationModel;
    PHW_MESSAGE_SIGNALED_INTERRUPT_ROUTINE HwMSInterruptRoutine;
    INTERRUPT_SYNCHRONIZATION_MODE InterruptSynchronizationMode;
    MEMORY_REGION DumpRegion;
    ULONG RequestedDumpBufferSize;
    BOOLEAN VirtualDevice;
    UCHAR DumpMode;
    UCHAR DmaAdapterVersion;
    UCHAR ReservedUchar;
    ULONG ExtendedFlags1;
    ULONG MaxNumberOfIO;
    ULONG MaxIOsPerLun;
    ULONG InitialLunQueueDepth;
    ULONG BusResetHoldTime;
    // Takes STOR_ADAPTER_ bits, not the STOR_FEATURE_ bits of the registration member with the
    // same name. The values overlap: 0x1 is device telemetry here and virtual miniport there.
    ULONG FeatureSupport;
};

// ---- adapter control ----
typedef enum _SCSI_ADAPTER_CONTROL_TYPE {
    // The query's answer is not in the return status but in the SCSI_SUPPORTED_CONTROL_TYPE_LIST
    // passed as Parameters, where the miniport marks the control types it handles.
    ScsiQuerySupportedControlTypes = 0,
    ScsiStopAdapter,
    ScsiRestartAdapter,
    ScsiSetBootConfig,
    ScsiSetRunningConfig,
    ScsiPowerSettingNotification,
    ScsiAdapterPower,
    ScsiAdapterPoFxPowerRequired,
    ScsiAdapterPoFxPowerActive,
    ScsiAdapterPoFxPowerSetFState,
    ScsiAdapterPoFxMaxOperationalPower,
    ScsiAdapterPoFxSetPerfState,
    ScsiAdapterSurpriseRemoval,
    ScsiAdapterControlMax,
    // No control request uses this value; it makes the enum a 32-bit unsigned type, the width of a
    // ULONG.
    MakeAdapterControlTypeSizeOfUlong = 0xffffffff
} SCSI_ADAPTER_CONTROL_TYPE,
    *PSCSI_ADAPTER_CONTROL_TYPE;

typedef enum _SCSI_ADAPTER_CONTROL_STATUS {
    ScsiAdapterControlSuccess = 0,
    ScsiAdapterControlUnsuccessful
} SCSI_ADAPTER_CONTROL_STATUS,
    *PSCSI_ADAPTER_CONTROL_STATUS;

typedef struct _SCSI_SUPPORTED_CONTROL_TYPE_LIST {
    ULONG MaxControlType;  // entries in SupportedTypeList
    // Indexed by control type and declared with a nominal length, so sizeof does not give the real
    // extent. A type may be marked only if it is below MaxControlType; a write beyond that runs
    // past the caller's buffer.
    BOOLEAN SupportedTypeList[ANYSIZE_ARRAY];
} SCSI_SUPPORTED_CONTROL_TYPE_LIST, *PSCSI_SUPPORTED_CONTROL_TYPE_LIST;

typedef enum _SCSI_UNIT_CONTROL_TYPE {
    ScsiQuerySupportedUnitControlTypes = 0,
    ScsiUnitUsage,
    ScsiUnitStart,
    ScsiUnitPower,
    // Set explicitly and not counted from the names above: ScsiUnitPower is 3, while this bound is
    // 24. It is therefore not the number of enumerators declared here.
    ScsiUnitControlMax = 0x18
} SCSI_UNIT_CONTROL_TYPE;
typedef enum _SCSI_UNIT_CONTROL_STATUS {
    ScsiUnitControlSuccess = 0,
    ScsiUnitControlUnsuccessful
} SCSI_UNIT_CONTROL_STATUS;

// ---- HwFindAdapter results ----
#define SP_RETURN_NOT_FOUND 0
// HwFindAdapter returns these as a ULONG, not a BOOLEAN. Testing for nonzero would take
// SP_RETURN_ERROR and SP_RETURN_BAD_CONFIG for success.
#define SP_RETURN_FOUND 1
#define SP_RETURN_ERROR 2
#define SP_RETURN_BAD_CONFIG 3

// ---- miniport routines ----
typedef BOOLEAN HW_INITIALIZE(PVOID DeviceExtension);
typedef HW_INITIALIZE* PHW_INITIALIZE;
// The BOOLEAN does not carry the request's outcome. The result goes into the SRB, which stays with
// the miniport until it passes it to StorPortNotification with RequestComplete; after that the
// miniport must not touch it.
typedef BOOLEAN HW_STARTIO(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb);
typedef HW_STARTIO* PHW_STARTIO;
typedef BOOLEAN HW_INTERRUPT(PVOID DeviceExtension);
typedef HW_INTERRUPT* PHW_INTERRUPT;
// Returns an SP_RETURN_ value and hands its settings back by changing ConfigInfo in place. The
// signature belongs to virtual miniports, so the routine must be registered through
// VIRTUAL_HW_INITIALIZATION_DATA.
typedef ULONG VIRTUAL_HW_FIND_ADAPTER(PVOID DeviceExtension, PVOID HwContext, PVOID BusInformation, PVOID LowerDevice,
                                      PCHAR ArgumentString, PPORT_CONFIGURATION_INFORMATION ConfigInfo, PBOOLEAN Again);
typedef VIRTUAL_HW_FIND_ADAPTER* PVIRTUAL_HW_FIND_ADAPTER;
typedef BOOLEAN HW_RESET_BUS(PVOID DeviceExtension, ULONG PathId);
typedef HW_RESET_BUS* PHW_RESET_BUS;
typedef VOID HW_DMA_STARTED(PVOID DeviceExtension);
typedef HW_DMA_STARTED* PHW_DMA_STARTED;
typedef BOOLEAN HW_ADAPTER_STATE(PVOID DeviceExtension, PVOID Context, BOOLEAN SaveState);
typedef HW_ADAPTER_STATE* PHW_ADAPTER_STATE;
typedef SCSI_ADAPTER_CONTROL_STATUS HW_ADAPTER_CONTROL(PVOID DeviceExtension, SCSI_ADAPTER_CONTROL_TYPE ControlType,
                                                       PVOID Parameters);
typedef HW_ADAPTER_CONTROL* PHW_ADAPTER_CONTROL;
typedef BOOLEAN HW_BUILDIO(PVOID DeviceExtension, PSCSI_REQUEST_BLOCK Srb);
typedef HW_BUILDIO* PHW_BUILDIO;
typedef VOID HW_FREE_ADAPTER_RESOURCES(PVOID DeviceExtension);
typedef HW_FREE_ADAPTER_RESOURCES* PHW_FREE_ADAPTER_RESOURCES;
// Returns nothing, so the IRP is finished separately through StorPortCompleteServiceIrp, possibly
// well after this routine has returned. Irp is a PVOID here and needs a cast to PIRP.
typedef VOID HW_PROCESS_SERVICE_REQUEST(PVOID DeviceExtension, PVOID Irp);
typedef HW_PROCESS_SERVICE_REQUEST* PHW_PROCESS_SERVICE_REQUEST;
// Receives no IRP: the miniport must itself keep track of the service IRPs it still holds in order
// to complete them here.
typedef VOID HW_COMPLETE_SERVICE_IRP(PVOID DeviceExtension);
typedef HW_COMPLETE_SERVICE_IRP* PHW_COMPLETE_SERVICE_IRP;
typedef VOID HW_INITIALIZE_TRACING(PVOID Arg1, PVOID Arg2);
typedef HW_INITIALIZE_TRACING* PHW_INITIALIZE_TRACING;
typedef VOID HW_CLEANUP_TRACING(PVOID Arg1);
typedef HW_CLEANUP_TRACING* PHW_CLEANUP_TRACING;
typedef VOID HW_TRACING_ENABLED(PVOID HwDeviceExtension, BOOLEAN Enabled);
typedef HW_TRACING_ENABLED* PHW_TRACING_ENABLED;
typedef SCSI_UNIT_CONTROL_STATUS HW_UNIT_CONTROL(PVOID DeviceExtension, SCSI_UNIT_CONTROL_TYPE ControlType,
                                                 PVOID Parameters);
typedef HW_UNIT_CONTROL* PHW_UNIT_CONTROL;
typedef BOOLEAN HW_PASSIVE_INITIALIZE_ROUTINE(PVOID DeviceExtension);
typedef HW_PASSIVE_INITIALIZE_ROUTINE* PHW_PASSIVE_INITIALIZE_ROUTINE;

// ---- registration ----
#define STOR_FEATURE_VIRTUAL_MINIPORT 0x00000001
#define STOR_FEATURE_ATA_PASS_THROUGH 0x00000002
#define STOR_FEATURE_FULL_PNP_DEVICE_CAPABILITIES 0x00000004
#define STOR_FEATURE_DUMP_POINTERS 0x00000008
#define STOR_FEATURE_DEVICE_NAME_NO_SUFFIX 0x00000010
#define STOR_FEATURE_DUMP_RESUME_CAPABLE 0x00000020
#define STOR_FEATURE_DEVICE_DESCRIPTOR_FROM_ATA_INFO_VPD 0x00000040
#define STOR_FEATURE_ENABLE_NOTIFICATION 0x00000080

// Each flag is 1 shifted left by the matching plain number: SRB_TYPE_STORAGE_REQUEST_BLOCK is 1,
// so its flag is 0x2, and STORAGE_ADDRESS_TYPE_BTL8 is 0, so its flag is 0x1.
#define SRB_TYPE_FLAG_SCSI_REQUEST_BLOCK 0x1
#define SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK 0x2
#define ADDRESS_TYPE_FLAG_BTL8 0x1

typedef struct _VIRTUAL_HW_INITIALIZATION_DATA {
    ULONG HwInitializationDataSize;  // sizeof(VIRTUAL_HW_INITIALIZATION_DATA)
    INTERFACE_TYPE AdapterInterfaceType;
    PHW_INITIALIZE HwInitialize;
    PHW_STARTIO HwStartIo;
    PHW_INTERRUPT HwInterrupt;
    PVIRTUAL_HW_FIND_ADAPTER HwFindAdapter;
    PHW_RESET_BUS HwResetBus;
    PHW_DMA_STARTED HwDmaStarted;
    PHW_ADAPTER_STATE HwAdapterState;
    ULONG DeviceExtensionSize;
    ULONG SpecificLuExtensionSize;
    ULONG SrbExtensionSize;
    ULONG NumberOfAccessRanges;
    PVOID Reserved;
    // The members from here to ReceiveEvent share names with the port configuration but not
    // offsets: MapBuffers is at 88 here and at 97 there. They have to be copied by member, not as
    // a block.
    UCHAR MapBuffers;
    BOOLEAN NeedPhysicalAddresses;
    BOOLEAN TaggedQueuing;
    BOOLEAN AutoRequestSense;
    BOOLEAN MultipleRequestPerLu;
    BOOLEAN ReceiveEvent;
    USHORT VendorIdLength;
    PVOID VendorId;
    // Two names for the same two bytes at offset 104; writing one changes the other.
    union {
        USHORT ReservedUshort;
        USHORT PortVersionFlags;
    };
    USHORT DeviceIdLength;
    PVOID DeviceId;
    PHW_ADAPTER_CONTROL HwAdapterControl;
    PHW_BUILDIO HwBuildIo;
    PHW_FREE_ADAPTER_RESOURCES HwFreeAdapterResources;
    PHW_PROCESS_SERVICE_REQUEST HwProcessServiceRequest;
    PHW_COMPLETE_SERVICE_IRP HwCompleteServiceIrp;
    PHW_INITIALIZE_TRACING HwInitializeTracing;
    PHW_CLEANUP_TRACING HwCleanupTracing;
    PHW_TRACING_ENABLED HwTracingEnabled;
    ULONG FeatureSupport;
    ULONG SrbTypeFlags;
    ULONG AddressTypeFlags;
    ULONG Reserved1;
    PHW_UNIT_CONTROL HwUnitControl;
} VIRTUAL_HW_INITIALIZATION_DATA, *PVIRTUAL_HW_INITIALIZATION_DATA;

// Physical miniports register with this type; a virtual miniport passes its
// VIRTUAL_HW_INITIALIZATION_DATA cast to it, as on Windows.
typedef struct _HW_INITIALIZATION_DATA HW_INITIALIZATION_DATA, *PHW_INITIALIZATION_DATA;

// ---- notifications and extended functions ----
typedef enum _SCSI_NOTIFICATION_TYPE {
    RequestComplete = 0,
    NextRequest,
    NextLuRequest,
    ResetDetected,
    _obsolete1,
    RequestTimerCall,
    BusChangeDetected,
    WMIEvent,
    WMIReregister,
    LinkUp,
    LinkDown,
    QueryTickCount,
    BufferOverrunDetected,
    TraceNotification,
    GetExtendedFunctionTable,
    // Numbering restarts at 0x1000, so the values after it run from 0x1001 for InitializeDpc to
    // 0x1004 for ReleaseSpinLock.
    EnablePassiveInitialization = 0x1000,
    InitializeDpc,
    IssueDpc,
    AcquireSpinLock,
    ReleaseSpinLock
} SCSI_NOTIFICATION_TYPE;

// The code decides which variable arguments StorPortExtendedFunction reads, and the compiler
// cannot check them against it. Codes count up from 0, so inserting one in the middle would
// renumber the rest and select other functions in the port.
typedef enum _STORPORT_FUNCTION_CODE {
    ExtFunctionAllocatePool = 0,
    ExtFunctionFreePool,
    ExtFunctionAllocateMdl,
    ExtFunctionFreeMdl,
    ExtFunctionBuildMdlForNonPagedPool,
    ExtFunctionGetSystemAddress,
    ExtFunctionGetOriginalMdl,
    ExtFunctionCompleteServiceIrp,
    ExtFunctionGetDeviceObjects,
    ExtFunctionBuildScatterGatherList,
    ExtFunctionPutScatterGatherList,
    ExtFunctionAcquireMSISpinLock,
    ExtFunctionReleaseMSISpinLock,
    ExtFunctionGetMessageInterruptInformation,
    ExtFunctionInitializePerformanceOptimizations,
    ExtFunctionGetStartIoPerformanceParameters,
    ExtFunctionLogSystemEvent,
} STORPORT_FUNCTION_CODE;

// Results of StorPortExtendedFunction.
#define STOR_STATUS_SUCCESS 0x00000000L
#define STOR_STATUS_UNSUCCESSFUL 0xC1000001L
#define STOR_STATUS_NOT_IMPLEMENTED 0xC1000002L
#define STOR_STATUS_INSUFFICIENT_RESOURCES 0xC1000003L
#define STOR_STATUS_BUFFER_TOO_SMALL 0xC1000004L
#define STOR_STATUS_INVALID_PARAMETER 0xC1000005L
#define STOR_STATUS_INVALID_IRQL 0xC1000006L
#define STOR_STATUS_INVALID_DEVICE_STATE 0xC1000007L

// The service request of a virtual miniport: IRP_MJ_DEVICE_CONTROL with this
// code on the adapter's device goes to HwProcessServiceRequest.
#define IOCTL_SCSI_BASE FILE_DEVICE_CONTROLLER
// The fields combine as device type 4 << 16 = 0x40000, access 3 << 14 = 0xC000, function 0x40e <<
// 2 = 0x1038 and method 0, which gives 0x4D038. The last assertion in the file checks this sum.
#define IOCTL_MINIPORT_PROCESS_SERVICE_IRP \
    CTL_CODE(IOCTL_SCSI_BASE, 0x040e, METHOD_BUFFERED, FILE_READ_ACCESS | FILE_WRITE_ACCESS)

extern "C" {
// Argument1 is the driver object, Argument2 the registry path.
STORPORTAPI ULONG NTAPI StorPortInitialize(PVOID Argument1, PVOID Argument2,
                                           PHW_INITIALIZATION_DATA HwInitializationData, PVOID HwContext);
// RequestComplete: (PSCSI_REQUEST_BLOCK Srb); BusChangeDetected: (UCHAR PathId);
// EnablePassiveInitialization: (PHW_PASSIVE_INITIALIZE_ROUTINE, PLONG Result).
STORPORTAPI VOID __cdecl StorPortNotification(SCSI_NOTIFICATION_TYPE NotificationType, PVOID HwDeviceExtension, ...);
// ExtFunctionCompleteServiceIrp: (PIRP Irp).
STORPORTAPI ULONG __cdecl StorPortExtendedFunction(STORPORT_FUNCTION_CODE FunctionCode, PVOID HwDeviceExtension, ...);
}

// Gives the variable argument a fixed PIRP type, so a wrong pointer fails to compile. The result
// is a STOR_STATUS_ value, not an NTSTATUS.
FORCEINLINE ULONG StorPortCompleteServiceIrp(PVOID HwDeviceExtension, PIRP Irp) {
    return StorPortExtendedFunction(ExtFunctionCompleteServiceIrp, HwDeviceExtension, Irp);
}

FORCEINLINE BOOLEAN StorPortEnablePassiveInitialization(PVOID DeviceExtension,
                                                        PHW_PASSIVE_INITIALIZE_ROUTINE HwPassiveInitializeRoutine) {
    // StorPortNotification returns nothing, so the answer comes back through this variable.
    // Starting at FALSE makes the call report failure if the port leaves it unwritten. It must be
    // a LONG, because the port receives a PLONG and would write past a BOOLEAN.
    LONG succeeded = FALSE;
    StorPortNotification(EnablePassiveInitialization, DeviceExtension, HwPassiveInitializeRoutine, &succeeded);
    // The cast keeps only the low byte, which is enough for TRUE and FALSE; a value such as 0x100
    // would turn into FALSE.
    return (BOOLEAN)succeeded;
}

// Compilation stops if a member is added, resized or moved ahead of a checked offset. An offset
// far down also covers the padding before it: VirtualDevice is at 212 only if DumpRegion fills 184
// to 207 and RequestedDumpBufferSize follows at 208.
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, MaximumTransferLength) == 24);
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, NumberOfPhysicalBreaks) == 28);
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, AlignmentMask) == 48);
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, AccessRanges) == 56);
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, NumberOfBuses) == 80);
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, ScatterGather) == 89);
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, CachesData) == 91);
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, MapBuffers) == 97);
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, MaximumNumberOfTargets) == 105);
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, SlotNumber) == 112);
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, DeviceExtensionSize) == 144);
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, SrbExtensionSize) == 152);
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, Dma64BitAddresses) == 156);
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, MaximumNumberOfLogicalUnits) == 158);
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, SynchronizationModel) == 160);
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, DumpRegion) == 184);
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, VirtualDevice) == 212);
static_assert(offsetof(PORT_CONFIGURATION_INFORMATION, FeatureSupport) == 236);
// The total also guards the end of the structure: HwUnitControl starts at 200 and its 8 bytes
// bring the size to 208, the value that belongs in HwInitializationDataSize.
static_assert(sizeof(VIRTUAL_HW_INITIALIZATION_DATA) == 208);
static_assert(offsetof(VIRTUAL_HW_INITIALIZATION_DATA, HwFindAdapter) == 32);
static_assert(offsetof(VIRTUAL_HW_INITIALIZATION_DATA, DeviceExtensionSize) == 64);
static_assert(offsetof(VIRTUAL_HW_INITIALIZATION_DATA, SrbExtensionSize) == 72);
static_assert(offsetof(VIRTUAL_HW_INITIALIZATION_DATA, MapBuffers) == 88);
static_assert(offsetof(VIRTUAL_HW_INITIALIZATION_DATA, VendorId) == 96);
static_assert(offsetof(VIRTUAL_HW_INITIALIZATION_DATA, HwAdapterControl) == 120);
static_assert(offsetof(VIRTUAL_HW_INITIALIZATION_DATA, HwProcessServiceRequest) == 144);
static_assert(offsetof(VIRTUAL_HW_INITIALIZATION_DATA, FeatureSupport) == 184);
static_assert(offsetof(VIRTUAL_HW_INITIALIZATION_DATA, SrbTypeFlags) == 188);
static_assert(offsetof(VIRTUAL_HW_INITIALIZATION_DATA, HwUnitControl) == 200);
static_assert(IOCTL_MINIPORT_PROCESS_SERVICE_IRP == 0x0004D038);
