// What a caller of the port host sends and gets back: SCSI commands, other
// request-block functions, service requests, and the tickets on which their
// completions are waited for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/port/signal_counter.h"
#include "platform/kernel/storport.h"

namespace ostrel::port {

using adapter_id = unsigned;
using file_id = uint64_t;

struct scsi_address {
    UCHAR path = 0;
    UCHAR target = 0;
    UCHAR lun = 0;
};

// Which request block the miniport receives.
enum class block_form {
    automatic,  // extended when the miniport registered for it, else legacy
    extended,   // STORAGE_REQUEST_BLOCK with a BTL8 address
    legacy,     // SCSI_REQUEST_BLOCK (CDB of at most 16 bytes)
};

// Which CDB extension an extended block carries.
enum class cdb_extension { automatic, cdb16, cdb32, variable };

struct queue_tag {
    UCHAR action = SRB_SIMPLE_TAG_REQUEST;
    ULONG tag = 0;  // a legacy block keeps the low byte
};

struct scsi_request {
    scsi_address address;
    std::vector<uint8_t> cdb;
    std::vector<uint8_t> data_out;  // SRB_FLAGS_DATA_OUT when not empty
    uint32_t data_in_length = 0;    // SRB_FLAGS_DATA_IN when not 0
    uint8_t sense_length = 18;      // 0: autosense disabled
    uint32_t timeout_seconds = 10;
    std::optional<queue_tag> tag;  // a tagged command: SRB_FLAGS_QUEUE_ACTION_ENABLE
    block_form form = block_form::automatic;
    cdb_extension extension = cdb_extension::automatic;
    // With data both ways, an extended block carries the data-in buffer in a
    // bidirectional extension; otherwise both directions share one buffer.
    bool bidirectional_extension = true;
    std::optional<ULONG> io_info_key;  // adds an I/O-information extension with this Key
    ULONG extra_flags = 0;             // more SRB_FLAGS_* bits
    // Deliberately malformed blocks, to test a miniport's checks: a CDB of
    // length 0, and a sense length without a sense buffer.
    bool allow_empty_cdb = false;
    bool sense_buffer_missing = false;
};

// A deliberately malformed extended header, to test a miniport's checks.
enum class header_fault { none, length, signature, version };

// A request block for another function: SHUTDOWN, FLUSH, RESET_LOGICAL_UNIT,
// ABORT_COMMAND, POWER, PNP, IO_CONTROL...
struct function_request {
    UCHAR function = SRB_FUNCTION_SHUTDOWN;
    scsi_address address;
    bool adapter_level = false;  // POWER and PNP: the adapter request flag
    STOR_DEVICE_POWER_STATE power_state = StorPowerDeviceD0;
    STOR_POWER_ACTION power_action = StorPowerActionNone;
    STOR_PNP_ACTION pnp_action = StorStartDevice;
    uint32_t timeout_seconds = 10;
    block_form form = block_form::automatic;
    header_fault fault = header_fault::none;
};

struct scsi_result {
    bool started = false;  // false: refused by the port, the miniport never saw it
    UCHAR srb_status = 0;
    UCHAR scsi_status = 0;
    UCHAR sense_info_buffer_length = 0;  // as the miniport left it
    std::vector<uint8_t> sense;          // that many bytes
    std::vector<uint8_t> data_in;        // the final data-in transfer length in bytes
    ULONG data_transfer_length = 0;      // the final DataTransferLength
    ULONG data_in_transfer_length = 0;   // the final data-in length (a bidirectional extension's own)
    ULONG residual = 0;                  // requested length minus the final one
};

struct service_result {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    std::vector<uint8_t> output;  // Information bytes, as the I/O manager copies them back
};

template <class Result>
struct completion_state {
    signal_counter done;
    Result result;
    std::function<void(const Result&)> callback;  // runs on the completing thread
};

// A waitable completion (liburing's cqe): peek, or wait with or without a
// time-out. Copies share one completion.
template <class Result>
class ticket {
public:
    ticket() = default;
    // `keep` holds what the request's completion may still touch (its
    // request block) for as long as the ticket lives.
    explicit ticket(std::shared_ptr<completion_state<Result>> state, std::shared_ptr<const void> keep = {})
        : state_(std::move(state)), keep_(std::move(keep)) {}
    bool peek() const { return state_->done.value() != 0; }
    const Result& wait() const {
        state_->done.wait_past(0);
        return state_->result;
    }
    const Result* wait_for(std::chrono::milliseconds timeout) const {
        return state_->done.wait_past(0, std::chrono::steady_clock::now() + timeout) ? &state_->result : nullptr;
    }
    explicit operator bool() const { return static_cast<bool>(state_); }

private:
    std::shared_ptr<completion_state<Result>> state_;
    std::shared_ptr<const void> keep_;
};

using scsi_ticket = ticket<scsi_result>;
using service_ticket = ticket<service_result>;
using scsi_callback = std::function<void(const scsi_result&)>;
using service_callback = std::function<void(const service_result&)>;

// A unit found by a bus scan.
struct disk_info {
    adapter_id adapter = 0;
    scsi_address address;
    UCHAR peripheral_type = 0;
    std::string vendor, product, revision;
};

struct disk_event {
    disk_info disk;
    bool arrived = false;  // false: departed
};

}  // namespace ostrel::port
