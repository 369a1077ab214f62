// The test plays the serving program: it sends the protocol's records on a
// file object of the adapter's device, as kelvad would, and reads the
// driver's answers back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <span>
#include <vector>

#include "host/port_host.h"
#include "protocol/ostrel_protocol.h"

namespace driver_test {

namespace protocol = ostrel_protocol;
using ostrel_host::adapter_id;
using ostrel_host::file_id;
using ostrel_host::port_host;
using ostrel_host::service_result;
using ostrel_host::service_ticket;

// Generous: a wait that runs out means the driver lost a completion.
inline constexpr std::chrono::seconds completion_timeout{20};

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

// One handle on the adapter device.
class serving_program {
public:
    serving_program(port_host& host, adapter_id adapter) : host_(host) {
        EXPECT_EQ(host_.open(adapter, file_), STATUS_SUCCESS);
        open_ = true;
    }
    ~serving_program() { close(); }
    serving_program(const serving_program&) = delete;
    serving_program& operator=(const serving_program&) = delete;

    file_id file() const { return file_; }

    service_ticket send_async(std::span<const uint8_t> input, ULONG output_length,
                              ostrel_host::service_callback on_complete = {}) {
        return host_.submit_ioctl(file_, protocol::service_ioctl, input, output_length, std::move(on_complete));
    }
    service_result send(std::span<const uint8_t> input, ULONG output_length = 0) {
        return wait(send_async(input, output_length));
    }
    static service_result wait(const service_ticket& ticket) {
        const service_result* result = ticket.wait_for(completion_timeout);
        EXPECT_NE(result, nullptr) << "a service request never completed";
        return result ? *result : service_result{};
    }

    NTSTATUS attach() { return send(client_request(protocol::attach)).status; }
    NTSTATUS detach() { return send(client_request(protocol::detach)).status; }

    service_ticket start_fetch(uint64_t max_cdb = protocol::program_max_cdb) {
        return send_async(fetch_request(max_cdb), fetch_output_length(max_cdb));
    }
    fetched fetch(uint64_t max_cdb = protocol::program_max_cdb) { return parse_fetch(wait(start_fetch(max_cdb))); }

    service_result read_data(uint64_t tag, ULONG output_length) { return send(data_request(tag), output_length); }
    NTSTATUS complete(const completion& answer) { return send(completion_record(answer)).status; }

    void close() {
        if (open_) host_.close(file_);
        open_ = false;
    }

private:
    port_host& host_;
    file_id file_ = 0;
    bool open_ = false;
};

}  // namespace driver_test
