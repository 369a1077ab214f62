// One SCSI command inside kelvad, and the error that ends a command in
// CHECK CONDITION.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>

#include "platform/user/win32.h"
#include "scsi/byte_buffers.h"

struct vdisk_request {
    byte_vector cdb;            // exactly the initiator's CDB, at most 32 bytes
    data_buffer data_out;       // its size at completion is reported as consumed
    data_buffer data_in;        // built at the full response length
    byte_vector sense;          // empty: GOOD; 18 bytes of fixed-format sense: CHECK CONDITION
    std::uint64_t timeout = 0;  // seconds, as the driver reports it; unused by the target
    std::uint64_t tag = 0;      // the driver's identifier, passed back unchanged
    OVERLAPPED overlapped{};    // the request's own file-I/O control block
    // Hands the request back, destroys it and uncounts it; nobody may touch
    // the request after it has run.
    std::function<void(const vdisk_request&)> on_complete;
};

// Thrown by a command handler whose command must end in CHECK CONDITION;
// caught only by the dispatcher.
struct check_condition : std::runtime_error {
    byte_vector sense;  // 18 bytes of fixed-format sense data

    check_condition(std::uint8_t sense_key, std::uint8_t asc, std::uint8_t ascq);
};

// The 18 bytes of fixed-format sense data (current error, no INFORMATION, no
// sense-key specific data) for one sense key and ASC/ASCQ pair.
byte_vector fixed_format_sense(std::uint8_t sense_key, std::uint8_t asc, std::uint8_t ascq);
