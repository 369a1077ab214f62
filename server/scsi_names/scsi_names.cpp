#include "server/scsi_names/scsi_names.h"

#include <cstdio>

#include "platform/kernel/storport.h"

namespace ostrel::server::scsi_names {
namespace {

struct named {
    std::uint8_t value;
    const char* name;
};

constexpr named srb_statuses[] = {
    {SRB_STATUS_PENDING, "SRB_STATUS_PENDING"},
    {SRB_STATUS_SUCCESS, "SRB_STATUS_SUCCESS"},
    {SRB_STATUS_ABORTED, "SRB_STATUS_ABORTED"},
    {SRB_STATUS_ABORT_FAILED, "SRB_STATUS_ABORT_FAILED"},
    {SRB_STATUS_ERROR, "SRB_STATUS_ERROR"},
    {SRB_STATUS_BUSY, "SRB_STATUS_BUSY"},
    {SRB_STATUS_INVALID_REQUEST, "SRB_STATUS_INVALID_REQUEST"},
    {SRB_STATUS_INVALID_PATH_ID, "SRB_STATUS_INVALID_PATH_ID"},
    {SRB_STATUS_NO_DEVICE, "SRB_STATUS_NO_DEVICE"},
    {SRB_STATUS_TIMEOUT, "SRB_STATUS_TIMEOUT"},
    {SRB_STATUS_SELECTION_TIMEOUT, "SRB_STATUS_SELECTION_TIMEOUT"},
    {SRB_STATUS_COMMAND_TIMEOUT, "SRB_STATUS_COMMAND_TIMEOUT"},
    {SRB_STATUS_MESSAGE_REJECTED, "SRB_STATUS_MESSAGE_REJECTED"},
    {SRB_STATUS_BUS_RESET, "SRB_STATUS_BUS_RESET"},
    {SRB_STATUS_PARITY_ERROR, "SRB_STATUS_PARITY_ERROR"},
    {SRB_STATUS_REQUEST_SENSE_FAILED, "SRB_STATUS_REQUEST_SENSE_FAILED"},
    {SRB_STATUS_NO_HBA, "SRB_STATUS_NO_HBA"},
    {SRB_STATUS_DATA_OVERRUN, "SRB_STATUS_DATA_OVERRUN"},
    {SRB_STATUS_UNEXPECTED_BUS_FREE, "SRB_STATUS_UNEXPECTED_BUS_FREE"},
    {SRB_STATUS_PHASE_SEQUENCE_FAILURE, "SRB_STATUS_PHASE_SEQUENCE_FAILURE"},
    {SRB_STATUS_BAD_SRB_BLOCK_LENGTH, "SRB_STATUS_BAD_SRB_BLOCK_LENGTH"},
    {SRB_STATUS_REQUEST_FLUSHED, "SRB_STATUS_REQUEST_FLUSHED"},
    {SRB_STATUS_INVALID_LUN, "SRB_STATUS_INVALID_LUN"},
    {SRB_STATUS_INVALID_TARGET_ID, "SRB_STATUS_INVALID_TARGET_ID"},
    {SRB_STATUS_BAD_FUNCTION, "SRB_STATUS_BAD_FUNCTION"},
    {SRB_STATUS_ERROR_RECOVERY, "SRB_STATUS_ERROR_RECOVERY"},
    {SRB_STATUS_NOT_POWERED, "SRB_STATUS_NOT_POWERED"},
    {SRB_STATUS_LINK_DOWN, "SRB_STATUS_LINK_DOWN"},
    {SRB_STATUS_INSUFFICIENT_RESOURCES, "SRB_STATUS_INSUFFICIENT_RESOURCES"},
    {SRB_STATUS_INTERNAL_ERROR, "SRB_STATUS_INTERNAL_ERROR"},
};

// SAM-5 status codes.
constexpr named scsi_statuses[] = {
    {0x00, "GOOD"},       {0x02, "CHECK CONDITION"},      {0x04, "CONDITION MET"},
    {0x08, "BUSY"},       {0x18, "RESERVATION CONFLICT"}, {0x28, "TASK SET FULL"},
    {0x30, "ACA ACTIVE"}, {0x40, "TASK ABORTED"},
};

constexpr const char* sense_keys[16] = {
    "NO SENSE",       "RECOVERED ERROR", "NOT READY",   "MEDIUM ERROR",    "HARDWARE ERROR", "ILLEGAL REQUEST",
    "UNIT ATTENTION", "DATA PROTECT",    "BLANK CHECK", "VENDOR SPECIFIC", "COPY ABORTED",   "ABORTED COMMAND",
    "RESERVED (0xC)", "VOLUME OVERFLOW", "MISCOMPARE",  "COMPLETED",
};

struct additional_code {
    std::uint8_t asc;
    std::uint8_t ascq;
    const char* name;
};

// The codes a disk like ours answers with, and the common ones besides.
constexpr additional_code additional_codes[] = {
    {0x00, 0x00, "NO ADDITIONAL SENSE INFORMATION"},
    {0x04, 0x00, "LOGICAL UNIT NOT READY, CAUSE NOT REPORTABLE"},
    {0x04, 0x01, "LOGICAL UNIT IS IN PROCESS OF BECOMING READY"},
    {0x04, 0x02, "LOGICAL UNIT NOT READY, INITIALIZING COMMAND REQUIRED"},
    {0x0C, 0x00, "WRITE ERROR"},
    {0x11, 0x00, "UNRECOVERED READ ERROR"},
    {0x1A, 0x00, "PARAMETER LIST LENGTH ERROR"},
    {0x20, 0x00, "INVALID COMMAND OPERATION CODE"},
    {0x21, 0x00, "LOGICAL BLOCK ADDRESS OUT OF RANGE"},
    {0x24, 0x00, "INVALID FIELD IN CDB"},
    {0x25, 0x00, "LOGICAL UNIT NOT SUPPORTED"},
    {0x26, 0x00, "INVALID FIELD IN PARAMETER LIST"},
    {0x27, 0x00, "WRITE PROTECTED"},
    {0x28, 0x00, "NOT READY TO READY CHANGE, MEDIUM MAY HAVE CHANGED"},
    {0x29, 0x00, "POWER ON, RESET, OR BUS DEVICE RESET OCCURRED"},
    {0x2A, 0x01, "MODE PARAMETERS CHANGED"},
    {0x3A, 0x00, "MEDIUM NOT PRESENT"},
    {0x3F, 0x0E, "REPORTED LUNS DATA HAS CHANGED"},
    {0x44, 0x00, "INTERNAL TARGET FAILURE"},
    {0x55, 0x03, "INSUFFICIENT RESOURCES"},
};

constexpr std::uint8_t srb_status_value_mask = 0x3F;

std::string hex_byte(std::uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02x", value);
    return text;
}

}  // namespace

std::string srb_status_name(std::uint8_t srb_status) {
    std::string name = "unknown";
    for (const auto& entry : srb_statuses)
        if (entry.value == (srb_status & srb_status_value_mask)) name = entry.name;
    if (srb_status & SRB_STATUS_QUEUE_FROZEN) name += "|QUEUE_FROZEN";
    if (srb_status & SRB_STATUS_AUTOSENSE_VALID) name += "|AUTOSENSE_VALID";
    return name;
}

std::string scsi_status_name(std::uint8_t scsi_status) {
    for (const auto& entry : scsi_statuses)
        if (entry.value == scsi_status) return entry.name;
    return "unknown";
}

std::optional<decoded_sense> decode_sense(std::span<const std::uint8_t> sense) {
    if (sense.empty()) return std::nullopt;
    decoded_sense d;
    d.response_code = sense[0] & 0x7F;
    if (d.response_code == 0x70 || d.response_code == 0x71) {
        if (sense.size() < 3) return std::nullopt;
        d.key = sense[2] & 0x0F;
        // ASC and ASCQ are there only when the additional length reaches them.
        if (sense.size() >= 14 && sense[7] >= 6) {
            d.asc = sense[12];
            d.ascq = sense[13];
        }
    } else if (d.response_code == 0x72 || d.response_code == 0x73) {
        if (sense.size() < 4) return std::nullopt;
        d.key = sense[1] & 0x0F;
        d.asc = sense[2];
        d.ascq = sense[3];
    } else {
        return std::nullopt;
    }
    d.key_name = sense_keys[d.key];
    for (const auto& code : additional_codes)
        if (code.asc == d.asc && code.ascq == d.ascq) d.code_name = code.name;
    return d;
}

std::string describe_sense(const decoded_sense& sense) {
    std::string text = sense.key_name;
    if (!sense.code_name.empty()) text += ", " + sense.code_name;
    text += " (asc " + hex_byte(sense.asc) + " ascq " + hex_byte(sense.ascq) + ")";
    return text;
}

}  // namespace ostrel::server::scsi_names
