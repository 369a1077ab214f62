// The test plays the serving program: it sends the protocol's records on a
// file object of the adapter's device, as kelvad would, and reads the
// driver's answers back.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <vector>

#include "platform/port/port_host.h"
#include "tests/driver/protocol_records.h"

namespace ostrel::driver::testing {

namespace protocol = ostrel_protocol;
using ostrel::port::adapter_id;
using ostrel::port::file_id;
using ostrel::port::port_host;
using ostrel::port::service_result;
using ostrel::port::service_ticket;

// Generous: a wait that runs out means the driver lost a completion.
inline constexpr std::chrono::seconds completion_timeout{20};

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
                              ostrel::port::service_callback on_complete = {}) {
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

}  // namespace ostrel::driver::testing
