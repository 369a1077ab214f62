// The wire format between the Win32 stand-in's device handles and the port
// host: one Unix stream connection per opened handle (one file object in the
// host), carrying device-control requests and their replies.
//
// A request is one frame written whole; replies come back in any order, each
// naming the request it answers. Integers are little-endian (the host and
// the program run on the same machine).
#pragma once

#include <stdint.h>

namespace device_frames {

inline constexpr uint32_t request_magic = 0x5152534F;  // "OSRQ"
inline constexpr uint32_t reply_magic = 0x5052534F;    // "OSRP"

// Longest input or output a frame may carry: a complete record with the
// data of the largest command (65536 blocks of 4096 bytes) and its sense,
// with room to spare. Anything longer is a malformed frame.
inline constexpr uint32_t max_payload = 0x10000000u + 0x10000u;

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

static_assert(sizeof(request_header) == 24);
static_assert(sizeof(reply_header) == 32);

}  // namespace device_frames
