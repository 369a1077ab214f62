// The frames between the Win32 stand-in's device handles and the port host:
// one Unix stream connection per opened handle (one file object in the
// host), carrying device-control requests and their replies.
//
// The client opens with an open_header on the socket; the host answers it
// there with one reply_header (id 0, no output) whose status is that of the
// create: only on success does the connection carry requests, and then the
// reply brings the connection's shared rings (shared_rings.h), through which
// every later frame travels. A request is one frame written whole; replies
// come back in any order, each naming the request it answers. Integers are
// little-endian (the host and the program run on the same machine).
#pragma once

#include <stdint.h>

namespace ostrel::transport::device_frames {

inline constexpr uint32_t open_magic = 0x504F534F;     // "OSOP"
inline constexpr uint32_t request_magic = 0x5152534F;  // "OSRQ"
inline constexpr uint32_t reply_magic = 0x5052534F;    // "OSRP"

// Longest input or output a frame may carry: a complete record with the
// data of the largest command (65536 blocks of 4096 bytes) and its sense,
// with room to spare. Anything longer is a malformed frame.
inline constexpr uint32_t max_payload = 0x10000000u + 0x10000u;

// How long each end polls for the other's next frame before its thread
// sleeps, when the process may run on more than one CPU. Waking a sleeping
// thread on another CPU costs far more than an exchange itself; a stream of
// requests keeps both ends awake this way. With one CPU polling would only
// keep the other end from running, so there is none.
inline constexpr unsigned busy_poll_microseconds = 50;

// The id of the open reply; request ids are never 0.
inline constexpr uint64_t open_reply_id = 0;

struct open_header {
    uint32_t magic;           // open_magic
    uint32_t desired_access;  // as CreateFileW received it (GENERIC_READ, ...)
    uint32_t share_mode;      // FILE_SHARE_* bits
    uint32_t reserved;        // zero
};

struct request_header {
    uint32_t magic;          // request_magic
    uint32_t control_code;   // the device-control code
    uint64_t id;             // chosen by the client, echoed in the reply
    uint32_t input_length;   // bytes of input that follow this header
    uint32_t output_length;  // the caller's output buffer length
};

struct reply_header {
    uint32_t magic;          // reply_magic
    uint32_t status;         // the NTSTATUS the request completed with
    uint64_t id;             // the request's id
    uint64_t information;    // IoStatus.Information
    uint32_t output_length;  // bytes of output that follow this header
    uint32_t reserved;       // zero
};

static_assert(sizeof(open_header) == 16);
static_assert(sizeof(request_header) == 24);
static_assert(sizeof(reply_header) == 32);

// What a device-control code asks of the handle it is sent on
// (the RequiredAccess bits of CTL_CODE).
inline constexpr uint32_t access_of_code(uint32_t control_code) {
    return (control_code >> 14) & 3;
}
inline constexpr uint32_t method_of_code(uint32_t control_code) {
    return control_code & 3;
}
inline constexpr uint32_t read_access_bit = 1;   // FILE_READ_ACCESS
inline constexpr uint32_t write_access_bit = 2;  // FILE_WRITE_ACCESS
inline constexpr uint32_t method_buffered = 0;

// The access an open asks for, as the read and write bits above: what
// GENERIC_READ / GENERIC_WRITE / GENERIC_ALL and the specific file rights
// grant for a device.
inline constexpr uint32_t generic_read = 0x80000000u;
inline constexpr uint32_t generic_write = 0x40000000u;
inline constexpr uint32_t generic_all = 0x10000000u;
inline constexpr uint32_t file_read_data = 0x0001u;
inline constexpr uint32_t file_write_data = 0x0002u;
inline constexpr uint32_t file_append_data = 0x0004u;
inline constexpr uint32_t granted_access(uint32_t desired_access) {
    uint32_t granted = 0;
    if (desired_access & (generic_read | generic_all | file_read_data)) granted |= read_access_bit;
    if (desired_access & (generic_write | generic_all | file_write_data | file_append_data))
        granted |= write_access_bit;
    return granted;
}

}  // namespace ostrel::transport::device_frames
