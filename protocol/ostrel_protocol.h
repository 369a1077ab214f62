// The service-request protocol between kelvad and the ostrel driver.
//
// Every record travels in the buffer of one IOCTL_MINIPORT_PROCESS_SERVICE_IRP
// request. Both deliverables include this header, so it uses nothing but
// fixed-width integers: it must compile in kernel mode as well as in user mode.
// Integers are little-endian; every input record starts with a 32-bit
// operation code and four zero bytes.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace ostrel_protocol {

enum service_op : uint32_t {
    attach = 0x00042644,     // device type 4, function 0x991
    detach = 0x00042648,     // device type 4, function 0x992
    fetch = 0x0007264C,      // device type 7, function 0x993
    read_data = 0x00072650,  // device type 7, function 0x994
    complete = 0x00072654,   // device type 7, function 0x995
};

// The channel itself: IOCTL_MINIPORT_PROCESS_SERVICE_IRP, device type 4,
// function 0x40E, METHOD_BUFFERED, read and write access.
inline constexpr uint32_t service_ioctl = 0x0004D038;

// Input of attach and detach.
struct client_request {
    uint32_t operation;
    uint8_t reserved[36];
};

// Input of fetch.
struct fetch_request {
    uint32_t operation;
    uint32_t reserved0;
    uint64_t max_cdb;  // most CDB bytes the receiver accepts
    uint8_t reserved[32];
};

// Output of fetch: this header, then min(cdb_length, max_cdb) CDB bytes.
struct fetched_command {
    uint64_t tag;
    uint64_t timeout;     // seconds
    uint64_t cdb_length;  // full length; may exceed max_cdb
    uint64_t data_out_length;
    uint64_t data_in_length;
    uint64_t queue_action;
    uint64_t queue_tag;  // 0xFF for an untagged command
    uint8_t reserved[24];
};

// Input of read_data; its output is raw data-out bytes.
struct data_request {
    uint32_t operation;
    uint32_t reserved0;
    uint64_t tag;
    uint8_t reserved[32];
};

// Input of complete: this header, then data_in_length data-in bytes, then
// sense_length sense bytes.
struct completion_record {
    uint32_t operation;
    uint32_t reserved0;
    uint64_t tag;
    uint64_t scsi_status;      // status byte in the low byte
    uint64_t data_out_length;  // data-out bytes the device consumed
    uint64_t data_in_length;
    uint64_t sense_length;
    uint8_t reserved[24];
};

// Values of the low byte of completion_record::scsi_status: the SCSI status
// byte of the result (SAM).
enum scsi_status_byte : uint8_t {
    scsi_good = 0x00,
    scsi_check_condition = 0x02,
    scsi_busy = 0x08,
};

inline constexpr uint64_t untagged_queue_tag = 0xFF;
inline constexpr uint64_t program_max_cdb = 32;  // what kelvad asks for
inline constexpr size_t minimum_input = 8;       // operation code and its padding

// Each operation code as CTL_CODE builds it: device type << 16, required
// access << 14, function << 2, transfer method (METHOD_BUFFERED, 0).
static_assert(attach == (0x4u << 16 | 0x991u << 2));
static_assert(detach == (0x4u << 16 | 0x992u << 2));
static_assert(fetch == (0x7u << 16 | 0x993u << 2));
static_assert(read_data == (0x7u << 16 | 0x994u << 2));
static_assert(complete == (0x7u << 16 | 0x995u << 2));
static_assert(service_ioctl == (0x4u << 16 | 0x3u << 14 | 0x40Eu << 2));

static_assert(sizeof(client_request) == 40);
static_assert(offsetof(client_request, operation) == 0);

static_assert(sizeof(fetch_request) == 48);
static_assert(offsetof(fetch_request, operation) == 0);
static_assert(offsetof(fetch_request, max_cdb) == 8);
static_assert(offsetof(fetch_request, reserved) == 16);

static_assert(sizeof(fetched_command) == 80);
static_assert(offsetof(fetched_command, tag) == 0);
static_assert(offsetof(fetched_command, timeout) == 8);
static_assert(offsetof(fetched_command, cdb_length) == 16);
static_assert(offsetof(fetched_command, data_out_length) == 24);
static_assert(offsetof(fetched_command, data_in_length) == 32);
static_assert(offsetof(fetched_command, queue_action) == 40);
static_assert(offsetof(fetched_command, queue_tag) == 48);
static_assert(offsetof(fetched_command, reserved) == 56);

static_assert(sizeof(data_request) == 48);
static_assert(offsetof(data_request, operation) == 0);
static_assert(offsetof(data_request, tag) == 8);
static_assert(offsetof(data_request, reserved) == 16);

static_assert(sizeof(completion_record) == 72);
static_assert(offsetof(completion_record, operation) == 0);
static_assert(offsetof(completion_record, tag) == 8);
static_assert(offsetof(completion_record, scsi_status) == 16);
static_assert(offsetof(completion_record, data_out_length) == 24);
static_assert(offsetof(completion_record, data_in_length) == 32);
static_assert(offsetof(completion_record, sense_length) == 40);
static_assert(offsetof(completion_record, reserved) == 48);

}  // namespace ostrel_protocol
