// The protocol's records as the serving program builds and reads them, for
// the driver's tests and benchmark.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/port/port_types.h"
#include "protocol/ostrel_protocol.h"

namespace ostrel::driver::testing {

namespace protocol = ostrel_protocol;
using ostrel::port::service_result;

template <class Record>
std::vector<uint8_t> bytes_of(const Record& record) {
    std::vector<uint8_t> bytes(sizeof(record));
    std::memcpy(bytes.data(), &record, sizeof(record));
    return bytes;
}

inline std::vector<uint8_t> client_request(uint32_t operation) {
    protocol::client_request request{};
    request.operation = operation;
    return bytes_of(request);
}

inline std::vector<uint8_t> fetch_request(uint64_t max_cdb = protocol::program_max_cdb) {
    protocol::fetch_request request{};
    request.operation = protocol::fetch;
    request.max_cdb = max_cdb;
    return bytes_of(request);
}

inline std::vector<uint8_t> data_request(uint64_t tag) {
    protocol::data_request request{};
    request.operation = protocol::read_data;
    request.tag = tag;
    return bytes_of(request);
}

// A completion record whose length fields may say something other than the
// bytes that follow (to test the size checks).
struct completion {
    uint64_t tag = 0;
    uint64_t scsi_status = protocol::scsi_good;
    uint64_t data_out_length = 0;
    std::vector<uint8_t> data_in;
    std::vector<uint8_t> sense;
    std::optional<uint64_t> stated_data_in_length;  // default: data_in.size()
    std::optional<uint64_t> stated_sense_length;    // default: sense.size()
};

inline std::vector<uint8_t> completion_record(const completion& answer) {
    protocol::completion_record record{};
    record.operation = protocol::complete;
    record.tag = answer.tag;
    record.scsi_status = answer.scsi_status;
    record.data_out_length = answer.data_out_length;
    record.data_in_length = answer.stated_data_in_length.value_or(answer.data_in.size());
    record.sense_length = answer.stated_sense_length.value_or(answer.sense.size());
    std::vector<uint8_t> bytes = bytes_of(record);
    bytes.insert(bytes.end(), answer.data_in.begin(), answer.data_in.end());
    bytes.insert(bytes.end(), answer.sense.begin(), answer.sense.end());
    return bytes;
}

// What a fetch brought back.
struct fetched {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    protocol::fetched_command header{};
    std::vector<uint8_t> cdb;  // the bytes after the header
    std::vector<uint8_t> reserved() const { return {header.reserved, header.reserved + sizeof(header.reserved)}; }
};

inline fetched parse_fetch(const service_result& result) {
    fetched answer;
    answer.status = result.status;
    answer.information = result.information;
    if (result.output.size() >= sizeof(answer.header)) {
        std::memcpy(&answer.header, result.output.data(), sizeof(answer.header));
        answer.cdb.assign(result.output.begin() + sizeof(answer.header), result.output.end());
    }
    return answer;
}

inline ULONG fetch_output_length(uint64_t max_cdb = protocol::program_max_cdb) {
    return static_cast<ULONG>(sizeof(protocol::fetched_command) + max_cdb);
}

}  // namespace ostrel::driver::testing
