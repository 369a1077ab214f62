// SCSI request blocks in both forms, with the Windows x64 layouts: the
// legacy SCSI_REQUEST_BLOCK (and its power and PnP variants) and the extended
// STORAGE_REQUEST_BLOCK with its address and extended-data blocks. The
// function, status and flag constants are each named once, here. Not
// mingw-w64's ddk/srb.h, which has no extended request block.
#pragma once

#include "platform/kernel/nt/nt_types.h"

// ---- SRB functions ----
#define SRB_FUNCTION_EXECUTE_SCSI 0x00
// These codes go in Function of a legacy block and in SrbFunction of an extended one.
#define SRB_FUNCTION_CLAIM_DEVICE 0x01
#define SRB_FUNCTION_IO_CONTROL 0x02
#define SRB_FUNCTION_RECEIVE_EVENT 0x03
#define SRB_FUNCTION_RELEASE_QUEUE 0x04
#define SRB_FUNCTION_ATTACH_DEVICE 0x05
#define SRB_FUNCTION_RELEASE_DEVICE 0x06
#define SRB_FUNCTION_SHUTDOWN 0x07
#define SRB_FUNCTION_FLUSH 0x08
#define SRB_FUNCTION_PROTOCOL_COMMAND 0x09
#define SRB_FUNCTION_ABORT_COMMAND 0x10
#define SRB_FUNCTION_RELEASE_RECOVERY 0x11
#define SRB_FUNCTION_RESET_BUS 0x12
#define SRB_FUNCTION_RESET_DEVICE 0x13
#define SRB_FUNCTION_TERMINATE_IO 0x14
#define SRB_FUNCTION_FLUSH_QUEUE 0x15
#define SRB_FUNCTION_REMOVE_DEVICE 0x16
#define SRB_FUNCTION_WMI 0x17
#define SRB_FUNCTION_LOCK_QUEUE 0x18
#define SRB_FUNCTION_UNLOCK_QUEUE 0x19
#define SRB_FUNCTION_QUIESCE_DEVICE 0x1a
#define SRB_FUNCTION_RESET_LOGICAL_UNIT 0x20
#define SRB_FUNCTION_SET_LINK_TIMEOUT 0x21
#define SRB_FUNCTION_LINK_TIMEOUT_OCCURRED 0x22
#define SRB_FUNCTION_LINK_TIMEOUT_COMPLETE 0x23
#define SRB_FUNCTION_POWER 0x24
#define SRB_FUNCTION_PNP 0x25
#define SRB_FUNCTION_DUMP_POINTERS 0x26
#define SRB_FUNCTION_FREE_DUMP_POINTERS 0x27
#define SRB_FUNCTION_STORAGE_REQUEST_BLOCK 0x28  // Function of every extended block

// ---- SRB status ----
#define SRB_STATUS_PENDING 0x00
// The outcome is in the low six bits of SrbStatus. Pending is zero, so a block reads as pending
// until some other status is stored.
#define SRB_STATUS_SUCCESS 0x01
#define SRB_STATUS_ABORTED 0x02
#define SRB_STATUS_ABORT_FAILED 0x03
#define SRB_STATUS_ERROR 0x04
#define SRB_STATUS_BUSY 0x05
#define SRB_STATUS_INVALID_REQUEST 0x06
#define SRB_STATUS_INVALID_PATH_ID 0x07
#define SRB_STATUS_NO_DEVICE 0x08
#define SRB_STATUS_TIMEOUT 0x09
#define SRB_STATUS_SELECTION_TIMEOUT 0x0A
#define SRB_STATUS_COMMAND_TIMEOUT 0x0B
#define SRB_STATUS_MESSAGE_REJECTED 0x0D
#define SRB_STATUS_BUS_RESET 0x0E
#define SRB_STATUS_PARITY_ERROR 0x0F
#define SRB_STATUS_REQUEST_SENSE_FAILED 0x10
#define SRB_STATUS_NO_HBA 0x11
#define SRB_STATUS_DATA_OVERRUN 0x12
#define SRB_STATUS_UNEXPECTED_BUS_FREE 0x13
#define SRB_STATUS_PHASE_SEQUENCE_FAILURE 0x14
#define SRB_STATUS_BAD_SRB_BLOCK_LENGTH 0x15
#define SRB_STATUS_REQUEST_FLUSHED 0x16
#define SRB_STATUS_INVALID_LUN 0x20
#define SRB_STATUS_INVALID_TARGET_ID 0x21
#define SRB_STATUS_BAD_FUNCTION 0x22
#define SRB_STATUS_ERROR_RECOVERY 0x23
#define SRB_STATUS_NOT_POWERED 0x24
#define SRB_STATUS_LINK_DOWN 0x25
#define SRB_STATUS_INSUFFICIENT_RESOURCES 0x27
#define SRB_STATUS_INTERNAL_ERROR 0x30
// This value and the next are flag bits ORed onto an outcome, not outcomes themselves.
#define SRB_STATUS_QUEUE_FROZEN 0x40
#define SRB_STATUS_AUTOSENSE_VALID 0x80
// Strips the two flag bits so that the outcome can be compared: 0xC4, an error with sense data and
// a frozen queue, becomes 0x04, SRB_STATUS_ERROR.
#define SRB_STATUS(status) ((status) & ~(SRB_STATUS_AUTOSENSE_VALID | SRB_STATUS_QUEUE_FROZEN))

// ---- SRB flags ----
#define SRB_FLAGS_QUEUE_ACTION_ENABLE 0x00000002
#define SRB_FLAGS_DISABLE_DISCONNECT 0x00000004
#define SRB_FLAGS_DISABLE_SYNCH_TRANSFER 0x00000008
#define SRB_FLAGS_BYPASS_FROZEN_QUEUE 0x00000010
#define SRB_FLAGS_DISABLE_AUTOSENSE 0x00000020
// Directions are seen from the host: DATA_IN moves data from the device into memory, DATA_OUT from
// memory to the device.
#define SRB_FLAGS_DATA_IN 0x00000040
#define SRB_FLAGS_DATA_OUT 0x00000080
// Zero, so it cannot be tested with a bitwise AND; a request without data is one where both
// direction bits are clear.
#define SRB_FLAGS_NO_DATA_TRANSFER 0x00000000
// Both bits, 0xC0: a test for DATA_IN alone also succeeds here, so compare the masked pair when
// the difference matters.
#define SRB_FLAGS_UNSPECIFIED_DIRECTION (SRB_FLAGS_DATA_IN | SRB_FLAGS_DATA_OUT)
#define SRB_FLAGS_NO_QUEUE_FREEZE 0x00000100
#define SRB_FLAGS_ADAPTER_CACHE_ENABLE 0x00000200
#define SRB_FLAGS_FREE_SENSE_BUFFER 0x00000400
#define SRB_FLAGS_D3_PROCESSING 0x00000800
#define SRB_FLAGS_IS_ACTIVE 0x00010000
#define SRB_FLAGS_NO_KEEP_AWAKE 0x00100000

// Queue actions (SCSI task attributes) of a tagged request.
#define SRB_SIMPLE_TAG_REQUEST 0x20
#define SRB_HEAD_OF_QUEUE_TAG_REQUEST 0x21
#define SRB_ORDERED_QUEUE_TAG_REQUEST 0x22

// Marks the request as meant for the adapter as a whole, so the path, target and LUN in the block
// do not select a unit.
#define SRB_POWER_FLAGS_ADAPTER_REQUEST 0x01
#define SRB_PNP_FLAGS_ADAPTER_REQUEST 0x01

// ---- power and PnP values ----
typedef enum _STOR_DEVICE_POWER_STATE {
    // Unspecified takes zero, so the values run one ahead of the state names: D0 is 1 and D3 is 4.
    StorPowerDeviceUnspecified = 0,
    StorPowerDeviceD0,
    StorPowerDeviceD1,
    StorPowerDeviceD2,
    StorPowerDeviceD3,
    StorPowerDeviceMaximum
} STOR_DEVICE_POWER_STATE;

typedef enum _STOR_POWER_ACTION {
    // Numbered consecutively from zero, which makes StorPowerActionShutdown 4 and
    // StorPowerActionWarmEject 7.
    StorPowerActionNone = 0,
    StorPowerActionReserved,
    StorPowerActionSleep,
    StorPowerActionHibernate,
    StorPowerActionShutdown,
    StorPowerActionShutdownReset,
    StorPowerActionShutdownOff,
    StorPowerActionWarmEject
} STOR_POWER_ACTION;

typedef enum _STOR_PNP_ACTION {
    // The gaps are deliberate: the values equal the IRP_MN_ minor codes of the matching PnP
    // requests, such as 0x17 for IRP_MN_SURPRISE_REMOVAL.
    StorStartDevice = 0x0,
    StorRemoveDevice = 0x2,
    StorStopDevice = 0x4,
    StorQueryCapabilities = 0x9,
    StorQueryResourceRequirements = 0xB,
    StorFilterResourceRequirements = 0xD,
    StorSurpriseRemoval = 0x17
} STOR_PNP_ACTION;

// ---- the legacy request block ----
typedef struct _SCSI_REQUEST_BLOCK {
    USHORT Length;  // sizeof(SCSI_REQUEST_BLOCK)
    // At offset 2 in the legacy, power, PnP and extended forms alike, so it can be read before the
    // form is known: 0x24 means the power layout, 0x25 the PnP layout and 0x28 the extended block.
    UCHAR Function;
    // Shares offset 3 with the other forms, so the status can be stored without knowing which one
    // it is.
    UCHAR SrbStatus;
    // The status byte the device returned for the command, separate from SrbStatus, which tells
    // how the request as a whole ended.
    UCHAR ScsiStatus;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    UCHAR QueueTag;
    UCHAR QueueAction;
    UCHAR CdbLength;
    // Size of SenseInfoBuffer on the way in. The buffer holds valid sense data after a failure
    // only if SRB_STATUS_AUTOSENSE_VALID is set.
    UCHAR SenseInfoBufferLength;
    ULONG SrbFlags;
    // Bytes requested on the way in; on completion it is lowered to the bytes actually moved if
    // the transfer came up short.
    ULONG DataTransferLength;
    ULONG TimeOutValue;  // seconds
    PVOID DataBuffer;
    PVOID SenseInfoBuffer;
    struct _SCSI_REQUEST_BLOCK* NextSrb;
    PVOID OriginalRequest;
    PVOID SrbExtension;
    union {
        ULONG InternalStatus;
        ULONG QueueSortKey;
        ULONG LinkTimeoutValue;
    };
    ULONG Reserved;  // x64 only: keeps Cdb where Windows has it
    // Room for 16 bytes, so a longer command needs an extended block with a CDB32 or
    // variable-length entry.
    UCHAR Cdb[16];
} SCSI_REQUEST_BLOCK, *PSCSI_REQUEST_BLOCK;

typedef struct _SCSI_POWER_REQUEST_BLOCK {
    USHORT Length;
    UCHAR Function;
    UCHAR SrbStatus;
    // Takes the place of ScsiStatus at offset 4; the address bytes after it stay where the legacy
    // block has them.
    UCHAR SrbPowerFlags;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    // Covers offsets 8 to 11, where the legacy block keeps QueueTag, QueueAction, CdbLength and
    // SenseInfoBufferLength. Those fields must not be read from a power request.
    STOR_DEVICE_POWER_STATE DevicePowerState;
    ULONG SrbFlags;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    PVOID DataBuffer;
    PVOID SenseInfoBuffer;
    struct _SCSI_REQUEST_BLOCK* NextSrb;
    PVOID OriginalRequest;
    PVOID SrbExtension;
    // At offset 64, over the legacy InternalStatus union; the trailing reserved bytes fill the
    // space of Cdb, so both forms are 88 bytes.
    STOR_POWER_ACTION PowerAction;
    ULONG Reserved;
    UCHAR Reserved5[16];
} SCSI_POWER_REQUEST_BLOCK, *PSCSI_POWER_REQUEST_BLOCK;

typedef struct _SCSI_PNP_REQUEST_BLOCK {
    USHORT Length;
    UCHAR Function;
    UCHAR SrbStatus;
    // Takes the ScsiStatus position, as SrbPowerFlags does in the power form.
    UCHAR PnPSubFunction;
    UCHAR PathId;
    UCHAR TargetId;
    UCHAR Lun;
    // Overlays the same four legacy bytes as DevicePowerState, so Function has to be checked
    // before offset 8 is interpreted.
    STOR_PNP_ACTION PnPAction;
    ULONG SrbFlags;
    ULONG DataTransferLength;
    ULONG TimeOutValue;
    PVOID DataBuffer;
    PVOID SenseInfoBuffer;
    struct _SCSI_REQUEST_BLOCK* NextSrb;
    PVOID OriginalRequest;
    PVOID SrbExtension;
    // SRB_PNP_FLAGS_ADAPTER_REQUEST is tested here, at offset 64, while the power form keeps its
    // adapter flag in the byte at offset 4.
    ULONG SrbPnPFlags;
    ULONG Reserved;
    UCHAR Reserved4[16];
} SCSI_PNP_REQUEST_BLOCK, *PSCSI_PNP_REQUEST_BLOCK;

// ---- the extended request block ----
#define SRB_SIGNATURE 0x53524258  // "XBRS" in memory
#define STORAGE_REQUEST_BLOCK_VERSION_1 0x1

typedef struct _STORAGE_REQUEST_BLOCK_HEADER {
    USHORT Length;
    UCHAR Function;
    UCHAR SrbStatus;
    ULONG ReservedUlong1;
} STORAGE_REQUEST_BLOCK_HEADER, *PSTORAGE_REQUEST_BLOCK_HEADER;

typedef struct _STORAGE_REQUEST_BLOCK {
    // Covers just the header; use SrbLength for the size of the block when copying or checking
    // bounds.
    USHORT Length;   // sizeof(STORAGE_REQUEST_BLOCK_HEADER), 8
    UCHAR Function;  // SRB_FUNCTION_STORAGE_REQUEST_BLOCK
    UCHAR SrbStatus;
    ULONG ReservedUlong1;
    // Lies at offset 8, where a legacy block has its queue and length bytes, so it confirms a
    // block already recognized by its Function.
    ULONG Signature;  // SRB_SIGNATURE
    ULONG Version;    // STORAGE_REQUEST_BLOCK_VERSION_1
    ULONG SrbLength;  // the whole block: header, address and extended data
    // The operation actually requested, such as SRB_FUNCTION_EXECUTE_SCSI. Switching on Function
    // instead would see 0x28 for any extended block.
    ULONG SrbFunction;
    ULONG SrbFlags;
    ULONG ReservedUlong2;
    ULONG RequestTag;
    USHORT RequestPriority;
    USHORT RequestAttribute;
    ULONG TimeOutValue;
    union {
        ULONG SystemStatus;
        ULONG RequestTagHigh4Bytes;
    };
    ULONG ZeroGuard1;
    // A byte offset, so it must be added to a byte pointer and not to a PSTORAGE_REQUEST_BLOCK,
    // which would scale it by 128.
    ULONG AddressOffset;  // from the start of the block
    ULONG NumSrbExData;
    // Counts the DataBuffer transfer; in a bidirectional request the data-in half has its own
    // length in the bidirectional entry.
    ULONG DataTransferLength;
    POINTER_ALIGN PVOID DataBuffer;
    POINTER_ALIGN PVOID ZeroGuard2;
    POINTER_ALIGN PVOID OriginalRequest;
    POINTER_ALIGN PVOID ClassContext;
    POINTER_ALIGN PVOID PortContext;
    POINTER_ALIGN PVOID MiniportContext;  // the SRB extension
    POINTER_ALIGN struct _STORAGE_REQUEST_BLOCK* NextSrb;
    // Declared with one element but extends past the structure: three entries take offsets 120 to
    // 131, so an 8-byte aligned address block can start at 136 at the earliest. Code that builds a
    // block must size this array before placing what follows.
    ULONG SrbExDataOffset[ANYSIZE_ARRAY];  // NumSrbExData offsets from the start of the block
} STORAGE_REQUEST_BLOCK, *PSTORAGE_REQUEST_BLOCK;

// ---- addresses ----
#define STOR_ADDRESS_TYPE_UNKNOWN 0x0
#define STOR_ADDRESS_TYPE_BTL8 0x1
// Path, Target, Lun and Reserved, one byte each; the padding after them is not counted.
#define STOR_ADDR_BTL8_ADDRESS_LENGTH 4

// The generic view of an address. Type must be checked before the pointer is cast to a specific
// form such as STOR_ADDR_BTL8.
typedef struct DECLSPEC_ALIGN(8) _STOR_ADDRESS {
    USHORT Type;
    USHORT Port;
    ULONG AddressLength;  // bytes of AddressData
    UCHAR AddressData[ANYSIZE_ARRAY];
} STOR_ADDRESS, *PSTOR_ADDRESS;

// Holds 12 bytes of fields, but the 8-byte alignment makes sizeof 16, which is the amount to
// reserve when laying out a block.
typedef struct DECLSPEC_ALIGN(8) _STOR_ADDR_BTL8 {
    USHORT Type;  // STOR_ADDRESS_TYPE_BTL8
    USHORT Port;
    ULONG AddressLength;  // STOR_ADDR_BTL8_ADDRESS_LENGTH
    UCHAR Path;
    UCHAR Target;
    UCHAR Lun;
    UCHAR Reserved;
} STOR_ADDR_BTL8, *PSTOR_ADDR_BTL8;

// ---- extended data ----
typedef enum _SRBEXDATATYPE {
    SrbExDataTypeUnknown = 0,
    SrbExDataTypeBidirectional,
    // Numbering restarts at 0x40, so CDB32 is 0x41 and the variable form 0x42; likewise power is
    // 0x61 and PnP 0x62.
    SrbExDataTypeScsiCdb16 = 0x40,
    SrbExDataTypeScsiCdb32,
    SrbExDataTypeScsiCdbVar,
    SrbExDataTypeWmi = 0x60,
    SrbExDataTypePower,
    SrbExDataTypePnP,
    SrbExDataTypeIoInfo = 0x80,
    SrbExDataTypeMSReservedStart = 0xf0000000,
    SrbExDataTypeReserved = 0xffffffff
} SRBEXDATATYPE;

// Every block starts with Type and Length; Length counts the bytes after them.
typedef struct DECLSPEC_ALIGN(8) _SRBEX_DATA {
    // The generic view of an entry: read Type here, then cast to the matching structure, whose own
    // fields begin at offset 8 where Data does.
    SRBEXDATATYPE Type;
    ULONG Length;
    UCHAR Data[ANYSIZE_ARRAY];
} SRBEX_DATA, *PSRBEX_DATA;

// Describes the data-in half of a request that moves data both ways; DataBuffer in the main block
// then describes the data-out half.
typedef struct DECLSPEC_ALIGN(8) _SRBEX_DATA_BIDIRECTIONAL {
    SRBEXDATATYPE Type;
    ULONG Length;
    ULONG DataInTransferLength;
    ULONG Reserved1;
    POINTER_ALIGN PVOID DataInBuffer;
} SRBEX_DATA_BIDIRECTIONAL, *PSRBEX_DATA_BIDIRECTIONAL;

typedef struct DECLSPEC_ALIGN(8) _SRBEX_DATA_SCSI_CDB16 {
    SRBEXDATATYPE Type;
    ULONG Length;
    // An extended block has no SCSI status, sense or CDB fields of its own, so for a SCSI command
    // these are read and written in its CDB entry.
    UCHAR ScsiStatus;
    UCHAR SenseInfoBufferLength;
    UCHAR CdbLength;
    UCHAR Reserved;
    ULONG Reserved1;
    POINTER_ALIGN PVOID SenseInfoBuffer;
    // At offset 24 after an aligned pointer, so the entry is 40 bytes and its Length 32.
    POINTER_ALIGN UCHAR Cdb[16];
} SRBEX_DATA_SCSI_CDB16, *PSRBEX_DATA_SCSI_CDB16;

// Matches the CDB16 entry field for field up to Cdb, so code that has found either one can use the
// same offsets for status, sense and CdbLength.
typedef struct DECLSPEC_ALIGN(8) _SRBEX_DATA_SCSI_CDB32 {
    SRBEXDATATYPE Type;
    ULONG Length;
    UCHAR ScsiStatus;
    UCHAR SenseInfoBufferLength;
    UCHAR CdbLength;
    UCHAR Reserved;
    ULONG Reserved1;
    POINTER_ALIGN PVOID SenseInfoBuffer;
    POINTER_ALIGN UCHAR Cdb[32];
} SRBEX_DATA_SCSI_CDB32, *PSRBEX_DATA_SCSI_CDB32;

typedef struct DECLSPEC_ALIGN(8) _SRBEX_DATA_SCSI_CDB_VAR {
    SRBEXDATATYPE Type;
    ULONG Length;  // SRBEX_DATA_SCSI_CDB_VAR_LENGTH_MIN + CdbLength
    UCHAR ScsiStatus;
    UCHAR SenseInfoBufferLength;
    UCHAR Reserved[2];
    // A ULONG at offset 12, not the byte at offset 10 that the fixed-size entries use, so the
    // variable form needs its own branch. ScsiStatus and SenseInfoBufferLength do keep offsets 8
    // and 9.
    ULONG CdbLength;
    ULONG Reserved2[2];
    // Sits at offset 24 and Cdb at 32, each eight bytes later than in the fixed-size entries,
    // because of the two reserved words before it.
    POINTER_ALIGN PVOID SenseInfoBuffer;
    POINTER_ALIGN UCHAR Cdb[ANYSIZE_ARRAY];  // CdbLength bytes
} SRBEX_DATA_SCSI_CDB_VAR, *PSRBEX_DATA_SCSI_CDB_VAR;

typedef struct DECLSPEC_ALIGN(8) _SRBEX_DATA_IO_INFO {
    SRBEXDATATYPE Type;
    ULONG Length;
    ULONG Flags;
    ULONG Key;
    // Size of the read or write this hint describes, with its direction in IsWriteRequest below.
    ULONG RWLength;
    BOOLEAN IsWriteRequest;
    UCHAR CachePriority;
    UCHAR Reserved[2];
    ULONG Reserved1[2];
} SRBEX_DATA_IO_INFO, *PSRBEX_DATA_IO_INFO;

typedef struct DECLSPEC_ALIGN(8) _SRBEX_DATA_PNP {
    SRBEXDATATYPE Type;
    ULONG Length;
    UCHAR PnPSubFunction;
    UCHAR Reserved[3];
    // The three reserved bytes bring this to offset 12, unlike the legacy PnP block, which has it
    // at 8.
    STOR_PNP_ACTION PnPAction;
    ULONG SrbPnPFlags;
    ULONG Reserved1;
} SRBEX_DATA_PNP, *PSRBEX_DATA_PNP;

// Unlike the other blocks this one is not padded to 8 bytes: its Length is 12.
typedef struct _SRBEX_DATA_POWER {
    SRBEXDATATYPE Type;
    ULONG Length;
    // Carries SRB_POWER_FLAGS_ADAPTER_REQUEST, as the field of the same name does in the legacy
    // power block.
    UCHAR SrbPowerFlags;
    UCHAR Reserved[3];
    STOR_DEVICE_POWER_STATE DevicePowerState;
    STOR_POWER_ACTION PowerAction;
} SRBEX_DATA_POWER, *PSRBEX_DATA_POWER;

// Four bytes of Type and four of Length, 8 in all; the macros below subtract it because Length
// leaves those two fields out.
#define SRBEX_DATA_HEADER_LENGTH (sizeof(SRBEXDATATYPE) + sizeof(ULONG))
#define SRBEX_DATA_BIDIRECTIONAL_LENGTH (sizeof(SRBEX_DATA_BIDIRECTIONAL) - SRBEX_DATA_HEADER_LENGTH)
#define SRBEX_DATA_SCSI_CDB16_LENGTH (sizeof(SRBEX_DATA_SCSI_CDB16) - SRBEX_DATA_HEADER_LENGTH)
#define SRBEX_DATA_SCSI_CDB32_LENGTH (sizeof(SRBEX_DATA_SCSI_CDB32) - SRBEX_DATA_HEADER_LENGTH)
// Uses offsetof because sizeof would count the one declared Cdb byte and its padding: sizeof gives
// 40, while Cdb starts at 32, so the minimum is 32 - 8 = 24. A 64-byte command then has Length 24
// + 64 = 88.
#define SRBEX_DATA_SCSI_CDB_VAR_LENGTH_MIN (offsetof(SRBEX_DATA_SCSI_CDB_VAR, Cdb) - SRBEX_DATA_HEADER_LENGTH)
#define SRBEX_DATA_IO_INFO_LENGTH (sizeof(SRBEX_DATA_IO_INFO) - SRBEX_DATA_HEADER_LENGTH)
#define SRBEX_DATA_PNP_LENGTH (sizeof(SRBEX_DATA_PNP) - SRBEX_DATA_HEADER_LENGTH)
// Gives 20 - 8 = 12; with 8-byte alignment the structure would be 24 bytes and this 16.
#define SRBEX_DATA_POWER_LENGTH (sizeof(SRBEX_DATA_POWER) - SRBEX_DATA_HEADER_LENGTH)

// x64 layouts: the driver reads these by offset.
static_assert(sizeof(SCSI_REQUEST_BLOCK) == 88);
static_assert(offsetof(SCSI_REQUEST_BLOCK, QueueTag) == 8);
static_assert(offsetof(SCSI_REQUEST_BLOCK, CdbLength) == 10);
static_assert(offsetof(SCSI_REQUEST_BLOCK, SrbFlags) == 12);
static_assert(offsetof(SCSI_REQUEST_BLOCK, DataTransferLength) == 16);
static_assert(offsetof(SCSI_REQUEST_BLOCK, TimeOutValue) == 20);
static_assert(offsetof(SCSI_REQUEST_BLOCK, DataBuffer) == 24);
static_assert(offsetof(SCSI_REQUEST_BLOCK, SenseInfoBuffer) == 32);
static_assert(offsetof(SCSI_REQUEST_BLOCK, OriginalRequest) == 48);
static_assert(offsetof(SCSI_REQUEST_BLOCK, SrbExtension) == 56);
static_assert(offsetof(SCSI_REQUEST_BLOCK, Cdb) == 72);
static_assert(sizeof(SCSI_POWER_REQUEST_BLOCK) == 88);
static_assert(offsetof(SCSI_POWER_REQUEST_BLOCK, DevicePowerState) == 8);
static_assert(offsetof(SCSI_POWER_REQUEST_BLOCK, PowerAction) == 64);
static_assert(sizeof(SCSI_PNP_REQUEST_BLOCK) == 88);
static_assert(offsetof(SCSI_PNP_REQUEST_BLOCK, PnPAction) == 8);
static_assert(offsetof(SCSI_PNP_REQUEST_BLOCK, SrbPnPFlags) == 64);
static_assert(sizeof(STORAGE_REQUEST_BLOCK_HEADER) == 8);
static_assert(offsetof(STORAGE_REQUEST_BLOCK, Signature) == 8);
static_assert(offsetof(STORAGE_REQUEST_BLOCK, SrbFunction) == 20);
static_assert(offsetof(STORAGE_REQUEST_BLOCK, SrbFlags) == 24);
static_assert(offsetof(STORAGE_REQUEST_BLOCK, RequestTag) == 32);
static_assert(offsetof(STORAGE_REQUEST_BLOCK, RequestAttribute) == 38);
static_assert(offsetof(STORAGE_REQUEST_BLOCK, TimeOutValue) == 40);
static_assert(offsetof(STORAGE_REQUEST_BLOCK, SystemStatus) == 44);
static_assert(offsetof(STORAGE_REQUEST_BLOCK, AddressOffset) == 52);
static_assert(offsetof(STORAGE_REQUEST_BLOCK, NumSrbExData) == 56);
static_assert(offsetof(STORAGE_REQUEST_BLOCK, DataTransferLength) == 60);
static_assert(offsetof(STORAGE_REQUEST_BLOCK, DataBuffer) == 64);
static_assert(offsetof(STORAGE_REQUEST_BLOCK, OriginalRequest) == 80);
static_assert(offsetof(STORAGE_REQUEST_BLOCK, MiniportContext) == 104);
static_assert(offsetof(STORAGE_REQUEST_BLOCK, NextSrb) == 112);
static_assert(offsetof(STORAGE_REQUEST_BLOCK, SrbExDataOffset) == 120);
// One offset entry ends at 124 and pointer alignment rounds that up to 128, so sizeof already
// includes room for a first and a second entry.
static_assert(sizeof(STORAGE_REQUEST_BLOCK) == 128);
static_assert(sizeof(STOR_ADDR_BTL8) == 16);
static_assert(offsetof(STOR_ADDR_BTL8, Path) == 8);
static_assert(sizeof(SRBEX_DATA_BIDIRECTIONAL) == 24 && SRBEX_DATA_BIDIRECTIONAL_LENGTH == 16);
static_assert(offsetof(SRBEX_DATA_BIDIRECTIONAL, DataInTransferLength) == 8);
static_assert(offsetof(SRBEX_DATA_BIDIRECTIONAL, DataInBuffer) == 16);
static_assert(sizeof(SRBEX_DATA_SCSI_CDB16) == 40 && SRBEX_DATA_SCSI_CDB16_LENGTH == 32);
static_assert(offsetof(SRBEX_DATA_SCSI_CDB16, ScsiStatus) == 8);
static_assert(offsetof(SRBEX_DATA_SCSI_CDB16, SenseInfoBufferLength) == 9);
static_assert(offsetof(SRBEX_DATA_SCSI_CDB16, CdbLength) == 10);
static_assert(offsetof(SRBEX_DATA_SCSI_CDB16, SenseInfoBuffer) == 16);
static_assert(offsetof(SRBEX_DATA_SCSI_CDB16, Cdb) == 24);
static_assert(sizeof(SRBEX_DATA_SCSI_CDB32) == 56 && SRBEX_DATA_SCSI_CDB32_LENGTH == 48);
static_assert(offsetof(SRBEX_DATA_SCSI_CDB32, Cdb) == 24);
// Guards the one field whose position and width both differ from the fixed-size entries, where
// offset 12 is reserved.
static_assert(offsetof(SRBEX_DATA_SCSI_CDB_VAR, CdbLength) == 12);
static_assert(offsetof(SRBEX_DATA_SCSI_CDB_VAR, SenseInfoBuffer) == 24);
static_assert(offsetof(SRBEX_DATA_SCSI_CDB_VAR, Cdb) == 32);
static_assert(SRBEX_DATA_SCSI_CDB_VAR_LENGTH_MIN == 24);
static_assert(sizeof(SRBEX_DATA_IO_INFO) == 32 && SRBEX_DATA_IO_INFO_LENGTH == 24);
static_assert(offsetof(SRBEX_DATA_IO_INFO, Key) == 12);
static_assert(sizeof(SRBEX_DATA_PNP) == 24 && SRBEX_DATA_PNP_LENGTH == 16);
static_assert(offsetof(SRBEX_DATA_PNP, PnPAction) == 12);
static_assert(offsetof(SRBEX_DATA_PNP, SrbPnPFlags) == 16);
static_assert(sizeof(SRBEX_DATA_POWER) == 20 && SRBEX_DATA_POWER_LENGTH == 12);
static_assert(offsetof(SRBEX_DATA_POWER, SrbPowerFlags) == 8);
static_assert(offsetof(SRBEX_DATA_POWER, DevicePowerState) == 12);
static_assert(offsetof(SRBEX_DATA_POWER, PowerAction) == 16);
