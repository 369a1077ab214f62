// The source of SCSI commands that the engine serves from, and the sink of
// their results.
#pragma once

#include <cstdint>
#include <utility>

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

    // Asked from inside a completion routine whose error must end serving: a
    // fetch may otherwise wait for ever. The fetch in whose wait the routine
    // runs, on this thread, stops waiting once the routine returns: it gives
    // up its request to the source, waits until nothing the source could
    // still write into is in use, and raises ERROR_OPERATION_ABORTED. Once
    // the error has left the wait it is withdrawn.
    static void abandon_fetch() noexcept { fetch_abandoned = true; }
    static void withdraw_abandon() noexcept { fetch_abandoned = false; }

protected:
    // For a fetch, after each completion routine that ran in its wait: true
    // once, when the fetch is to be abandoned.
    static bool take_abandon() noexcept { return std::exchange(fetch_abandoned, false); }

private:
    // Per thread: completion routines run only in the waits of the thread
    // that started their I/O.
    static inline thread_local bool fetch_abandoned = false;
};
