// Which fetch gets which command: pended fetches are answered oldest first,
// commands reach the program in the order HwStartIo saw them, and commands in
// flight may be completed in any order.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "tests/driver/driver_fixture.h"

namespace ostrel::driver::testing {
namespace {

class ordering : public driver_with_program {
protected:
    // A command whose CDB says which one it is.
    scsi_ticket submit_numbered(uint8_t number, uint32_t data_in = 0) {
        scsi_request request = command_to(0, {op::test_unit_ready, number, 0, 0, 0, 0});
        request.data_in_length = data_in;
        return submit(request);
    }
};

TEST_F(ordering, PendedFetchesAreAnsweredOldestFirst) {
    service_ticket older = program->start_fetch();
    service_ticket newer = program->start_fetch();

    scsi_ticket first = submit_numbered(1);
    fetched answer = parse_fetch(serving_program::wait(older));
    ASSERT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(answer.cdb[1], 1);
    EXPECT_FALSE(newer.peek()) << "one command completed two fetches";

    scsi_ticket second = submit_numbered(2);
    fetched next = parse_fetch(serving_program::wait(newer));
    ASSERT_EQ(next.status, STATUS_SUCCESS);
    EXPECT_EQ(next.cdb[1], 2);

    for (const fetched* done : {&answer, &next}) ASSERT_EQ(program->complete({.tag = done->header.tag}), STATUS_SUCCESS);
    EXPECT_EQ(wait_result(first).srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(wait_result(second).srb_status, SRB_STATUS_SUCCESS);
}

TEST_F(ordering, CommandsStartedBeforeAnyFetchArriveInStartOrder) {
    constexpr uint8_t commands = 10;  // more than one drain of the client's worker
    std::vector<scsi_ticket> tickets;
    for (uint8_t number = 0; number < commands; ++number) tickets.push_back(submit_numbered(number));

    std::vector<uint64_t> tags;
    for (uint8_t number = 0; number < commands; ++number) {
        fetched command = program->fetch();
        ASSERT_EQ(command.status, STATUS_SUCCESS);
        EXPECT_EQ(command.cdb[1], number);
        tags.push_back(command.header.tag);
    }
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(std::adjacent_find(tags.begin(), tags.end()), tags.end()) << "two live commands share a tag";

    for (uint64_t tag : tags) ASSERT_EQ(program->complete({.tag = tag}), STATUS_SUCCESS);
    for (const auto& ticket : tickets) EXPECT_EQ(wait_result(ticket).srb_status, SRB_STATUS_SUCCESS);
}

// Many commands in flight from several submitting threads, completed in a
// shuffled order, each with data of its own: every block gets its own answer.
TEST_F(ordering, CommandsInFlightCompleteInAnyOrder) {
    constexpr int threads = 4;
    constexpr int per_thread = 16;
    constexpr uint32_t length = 256;
    std::vector<scsi_ticket> tickets(threads * per_thread);
    std::vector<std::thread> submitters;
    for (int t = 0; t < threads; ++t)
        submitters.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                int number = t * per_thread + i;
                tickets[number] = submit_numbered(static_cast<uint8_t>(number), length);
            }
        });

    std::vector<fetched> issued;
    for (int i = 0; i < threads * per_thread; ++i) {
        issued.push_back(program->fetch());
        ASSERT_EQ(issued.back().status, STATUS_SUCCESS);
    }
    for (auto& submitter : submitters) submitter.join();

    std::mt19937 shuffle_order(20240601);
    std::shuffle(issued.begin(), issued.end(), shuffle_order);
    for (const fetched& command : issued)
        ASSERT_EQ(program->complete({.tag = command.header.tag, .data_in = pattern(length, command.cdb[1])}),
                  STATUS_SUCCESS);

    for (int number = 0; number < threads * per_thread; ++number) {
        const scsi_result& result = wait_result(tickets[number]);
        EXPECT_EQ(result.srb_status, SRB_STATUS_SUCCESS);
        EXPECT_EQ(result.data_in, pattern(length, static_cast<uint8_t>(number))) << "command " << number;
    }
}

// The submitting thread's order is kept even when another thread serves the
// fetches while commands arrive.
TEST_F(ordering, FetchesServedWhileCommandsArriveKeepStartOrder) {
    constexpr uint8_t commands = 32;
    std::vector<uint8_t> seen;
    std::thread server([&] {
        for (uint8_t i = 0; i < commands; ++i) {
            fetched command = program->fetch();
            if (command.status != STATUS_SUCCESS) return;
            seen.push_back(command.cdb[1]);
            program->complete({.tag = command.header.tag});
        }
    });
    std::vector<scsi_ticket> tickets;
    for (uint8_t number = 0; number < commands; ++number) tickets.push_back(submit_numbered(number));
    server.join();
    for (const auto& ticket : tickets) EXPECT_EQ(wait_result(ticket).srb_status, SRB_STATUS_SUCCESS);
    std::vector<uint8_t> expected(commands);
    for (uint8_t i = 0; i < commands; ++i) expected[i] = i;
    EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace ostrel::driver::testing
