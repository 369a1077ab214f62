// The device handle of the ostrel adapter and the five service requests sent
// on it. Every request is one overlapped IOCTL_MINIPORT_PROCESS_SERVICE_IRP
// exchange with its own event, OVERLAPPED and record buffer, so exchanges
// can nest on one thread (a file completion routine completing a command
// inside the wait of a fetch) and run from two threads at once (a detach from
// the console control handler while the main thread waits in a fetch).
#pragma once

#include <cstdint>

#include "scsi/byte_buffers.h"
#include "shell/win.h"

struct ostrel_driver : win::file_t {
    void attach();
    void detach();

    // Waits for the next command; cdb gets its first min(cdb_length, 32) bytes.
    void fetch(std::uint64_t& tag, std::uint64_t& timeout, byte_vector& cdb, std::uint64_t& data_out_length);

    // Overwrites buffer (already sized) with the command's data-out bytes.
    void read_data(std::uint64_t tag, data_buffer& buffer);

    void complete(std::uint64_t tag, std::uint8_t status, const data_buffer& data_out, const data_buffer& data_in,
                  const byte_vector& sense);

    // Sends one service request and waits alertably for its answer. Lowers
    // output_length to the bytes returned and returns that count.
    std::uint32_t exchange(const void* input, std::uint32_t input_length, void* output,
                           std::uint32_t& output_length);
};
