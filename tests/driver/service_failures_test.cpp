// Malformed and untimely service requests: the protocol's failure table, in
// its check order, and tags that are not issued on the client.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <thread>

#include "tests/driver/driver_fixture.h"

namespace ostrel::driver::testing {
namespace {

constexpr uint64_t all_ones = std::numeric_limits<uint64_t>::max();
constexpr uint64_t unknown_tag = 0x5EED;
constexpr uint32_t unknown_operation = 0x00072658;  // the next code after complete

std::vector<uint8_t> truncated(std::vector<uint8_t> bytes, size_t length) {
    bytes.resize(length);
    return bytes;
}

std::vector<uint8_t> operation_only(uint32_t operation) {
    return truncated(client_request(operation), protocol::minimum_input);
}

struct failure_case {
    const char* name;
    bool attached;
    std::function<std::vector<uint8_t>()> input;
    ULONG output_length;
    NTSTATUS status;
};

const ULONG fetch_output = fetch_output_length();

const failure_case failure_cases[] = {
    // 1. the 8-byte minimum, before anything else
    {"no_input", true, [] { return std::vector<uint8_t>{}; }, 0, STATUS_BUFFER_TOO_SMALL},
    {"seven_bytes_before_the_client_lookup", false, [] { return truncated(client_request(protocol::detach), 7); }, 0,
     STATUS_BUFFER_TOO_SMALL},
    {"seven_bytes_of_a_client", true, [] { return truncated(fetch_request(), 7); }, fetch_output,
     STATUS_BUFFER_TOO_SMALL},
    // 2. attach and detach
    {"attach_twice", true, [] { return client_request(protocol::attach); }, 0, STATUS_DEVICE_ALREADY_ATTACHED},
    {"detach_without_attach", false, [] { return client_request(protocol::detach); }, 0,
     STATUS_DEVICE_NOT_CONNECTED},
    // 3. the client lookup, before the operation code and the sizes
    {"fetch_without_attach", false, [] { return fetch_request(); }, fetch_output, STATUS_DEVICE_NOT_CONNECTED},
    {"read_data_without_attach", false, [] { return data_request(unknown_tag); }, 16, STATUS_DEVICE_NOT_CONNECTED},
    {"complete_without_attach", false, [] { return completion_record({.tag = unknown_tag}); }, 0,
     STATUS_DEVICE_NOT_CONNECTED},
    {"unknown_operation_without_attach", false, [] { return operation_only(unknown_operation); }, 0,
     STATUS_DEVICE_NOT_CONNECTED},
    {"short_fetch_without_attach", false, [] { return truncated(fetch_request(), 47); }, fetch_output,
     STATUS_DEVICE_NOT_CONNECTED},
    // 4. the operation code
    {"unknown_operation", true, [] { return operation_only(unknown_operation); }, 0, STATUS_INVALID_DEVICE_REQUEST},
    {"channel_code_as_operation", true, [] { return operation_only(protocol::service_ioctl); }, 0,
     STATUS_INVALID_DEVICE_REQUEST},
    // 5. the operation's own sizes
    {"fetch_input_47", true, [] { return truncated(fetch_request(), 47); }, fetch_output, STATUS_BUFFER_TOO_SMALL},
    {"fetch_output_one_short", true, [] { return fetch_request(); }, fetch_output - 1, STATUS_BUFFER_TOO_SMALL},
    {"fetch_output_100_for_max_cdb_32", true, [] { return fetch_request(32); }, 100, STATUS_BUFFER_TOO_SMALL},
    {"fetch_max_cdb_all_ones", true, [] { return fetch_request(all_ones); }, 4096, STATUS_BUFFER_TOO_SMALL},
    // 80 + max_cdb wraps to 0, which any buffer would hold
    {"fetch_output_sum_wraps_to_zero", true, [] { return fetch_request(all_ones - 79); }, 80,
     STATUS_BUFFER_TOO_SMALL},
    {"read_data_input_47", true, [] { return truncated(data_request(unknown_tag), 47); }, 16,
     STATUS_BUFFER_TOO_SMALL},
    {"complete_input_71", true, [] { return truncated(completion_record({.tag = unknown_tag}), 71); }, 0,
     STATUS_BUFFER_TOO_SMALL},
    {"complete_data_in_beyond_the_input", true,
     [] { return completion_record({.tag = unknown_tag, .data_in = pattern(5, 0), .stated_data_in_length = 10}); }, 0,
     STATUS_BUFFER_TOO_SMALL},
    {"complete_sense_beyond_the_input", true,
     [] { return completion_record({.tag = unknown_tag, .sense = pattern(17, 0), .stated_sense_length = 18}); }, 0,
     STATUS_BUFFER_TOO_SMALL},
    // 72 + data_in_length + sense_length wraps to 73, the bytes sent
    {"complete_lengths_wrap", true,
     [] {
         return completion_record(
             {.tag = unknown_tag, .data_in = {1}, .stated_data_in_length = all_ones, .stated_sense_length = 2});
     },
     0, STATUS_BUFFER_TOO_SMALL},
    {"complete_lengths_wrap_in_halves", true,
     [] {
         return completion_record({.tag = unknown_tag,
                                   .data_in = {1},
                                   .stated_data_in_length = uint64_t{1} << 63,
                                   .stated_sense_length = (uint64_t{1} << 63) + 1});
     },
     0, STATUS_BUFFER_TOO_SMALL},
    // 6. the tag, last
    {"read_data_unknown_tag", true, [] { return data_request(unknown_tag); }, 16, STATUS_NOT_FOUND},
    {"complete_unknown_tag", true, [] { return completion_record({.tag = unknown_tag}); }, 0, STATUS_NOT_FOUND},
};

class service_failures : public driver_fixture, public ::testing::WithParamInterface<failure_case> {};

TEST_P(service_failures, CompletesAtOnceWithTheStatusAndNoBytes) {
    const failure_case& shape = GetParam();
    serving_program program(host, adapter);
    if (shape.attached) {
        ASSERT_EQ(program.attach(), STATUS_SUCCESS);
    }

    std::vector<uint8_t> input = shape.input();
    service_result result = program.send(input, shape.output_length);
    EXPECT_EQ(result.status, shape.status);
    EXPECT_EQ(result.information, 0u);

    if (!shape.attached) return;
    // The failure left the client's lists as they were: a command still
    // goes round.
    expect_served_by(program, 0);
}

INSTANTIATE_TEST_SUITE_P(table, service_failures, ::testing::ValuesIn(failure_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A fetch whose sizes are wrong fails before it looks at the queue: a
// command queued for the client stays queued, and the next fetch takes it.
// The client worker queues the command on its own thread; the pause lets it
// do so first, and if it has not, the command meets the good fetch waiting,
// with the same outcome.
class queued_command : public driver_fixture {};

TEST_F(queued_command, AFetchThatFailsOnItsSizesLeavesItQueued) {
    auto program = attached_program();
    const struct {
        const char* name;
        std::vector<uint8_t> input;
        ULONG output_length;
    } bad_fetches[] = {
        {"output one byte short", fetch_request(), fetch_output - 1},
        {"input one byte short", truncated(fetch_request(), 47), fetch_output},
    };
    for (const auto& bad : bad_fetches) {
        SCOPED_TRACE(bad.name);
        scsi_ticket queued = submit(test_unit_ready());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const service_result refused = program->send(bad.input, bad.output_length);
        EXPECT_EQ(refused.status, STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(refused.information, 0u);
        EXPECT_FALSE(queued.peek()) << "the refused fetch ended the command";

        fetched command = program->fetch();
        ASSERT_EQ(command.status, STATUS_SUCCESS) << "the queued command was lost";
        ASSERT_EQ(program->complete({.tag = command.header.tag}), STATUS_SUCCESS);
        EXPECT_EQ(wait_result(queued).srb_status, SRB_STATUS_SUCCESS);
    }
}

// ---- tags that are no longer, or never were, issued on the client ----

class issued_tags : public driver_fixture {};

TEST_F(issued_tags, ATagIsValidOnlyUntilItsComplete) {
    auto program = attached_program();
    scsi_request write = command_to(0, cdb_of(op::write10, 10));
    write.data_out = pattern(512, 3);
    scsi_ticket ticket = submit(write);
    fetched command = program->fetch();
    ASSERT_EQ(program->complete({.tag = command.header.tag, .data_out_length = 512}), STATUS_SUCCESS);
    EXPECT_EQ(wait_result(ticket).srb_status, SRB_STATUS_SUCCESS);

    EXPECT_EQ(program->complete({.tag = command.header.tag}), STATUS_NOT_FOUND);
    EXPECT_EQ(program->read_data(command.header.tag, 512).status, STATUS_NOT_FOUND);
}

TEST_F(issued_tags, AnotherClientsTagIsNotFound) {
    auto owner = attached_program();
    auto other = attached_program();
    scsi_ticket ticket = submit(test_unit_ready(0));
    fetched command = owner->fetch();
    ASSERT_EQ(command.status, STATUS_SUCCESS);

    EXPECT_EQ(other->complete({.tag = command.header.tag}), STATUS_NOT_FOUND);
    EXPECT_EQ(other->read_data(command.header.tag, 16).status, STATUS_NOT_FOUND);
    EXPECT_FALSE(ticket.peek());

    ASSERT_EQ(owner->complete({.tag = command.header.tag}), STATUS_SUCCESS);
    EXPECT_EQ(wait_result(ticket).srb_status, SRB_STATUS_SUCCESS);
}

TEST_F(issued_tags, CompleteAfterTheClientEndedSeesNoClient) {
    auto program = attached_program();
    scsi_ticket ticket = submit(test_unit_ready());
    fetched command = program->fetch();
    ASSERT_EQ(program->detach(), STATUS_SUCCESS);
    EXPECT_EQ(wait_result(ticket).srb_status, SRB_STATUS_NO_DEVICE);

    EXPECT_EQ(program->complete({.tag = command.header.tag}), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(program->read_data(command.header.tag, 16).status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(program->send(fetch_request(), fetch_output).status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(program->detach(), STATUS_DEVICE_NOT_CONNECTED);
}

}  // namespace
}  // namespace ostrel::driver::testing
