// The source of SCSI commands that the engine serves from, and the sink of
// their results.
#pragma once

#include <cstdint>

#include "scsi/byte_buffers.h"

class scsi_adapter {
public:
    virtual ~scsi_adapter() = default;

    // Blocks, waiting alertably, until the next command arrives, then fills
    // the four out-parameters. data_out is left as passed when the command
    // carries no data-out bytes. Raises win::windows_error; the code
    // ERROR_DEVICE_NOT_CONNECTED means the source no longer serves us.
    virtual void fetch(std::uint64_t& tag, std::uint64_t& timeout, byte_vector& cdb, data_buffer& data_out) = 0;

    // Hands back the result of one fetched command; the status follows from
    // sense (empty: GOOD with data, otherwise CHECK CONDITION without data).
    // Waits alertably and keeps none of the buffers.
    virtual void complete(std::uint64_t tag, const data_buffer& data_out, const data_buffer& data_in,
                          const byte_vector& sense) = 0;
};
