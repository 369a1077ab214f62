// The input and output of one service request, found by the transfer method
// in the low two bits of its device-control code.
#pragma once

#include "platform/kernel/storport.h"

namespace ostrel {

struct service_buffers {
    PVOID input;
    ULONG input_length;
    PVOID output;  // null, with length 0, when a direct-I/O buffer cannot be mapped
    ULONG output_length;
};

service_buffers buffers_of(PIRP irp);

}  // namespace ostrel
