// The command cycle through the driver: HwStartIo, fetch, read_data and
// complete, and what the request block ends with.
#include <gtest/gtest.h>

#include "tests/driver/driver_fixture.h"

namespace ostrel::driver::testing {
namespace {

using ostrel::port::cdb_extension;

using command_cycle = driver_with_program;

// ---- one full cycle per shape of command ----

struct cycle_case {
    const char* name;
    block_form form;
    uint8_t operation;
    size_t cdb_length;
    cdb_extension extension;
    size_t data_out;
    uint32_t data_in;
    bool bidirectional_extension;
    uint64_t fetched_out;  // what the program is told
    uint64_t fetched_in;
};

const cycle_case cycle_cases[] = {
    {"no_data_legacy", block_form::legacy, op::test_unit_ready, 6, cdb_extension::automatic, 0, 0, true, 0, 0},
    {"no_data_extended", block_form::extended, op::test_unit_ready, 6, cdb_extension::automatic, 0, 0, true, 0, 0},
    {"data_out_legacy_cdb10", block_form::legacy, op::write10, 10, cdb_extension::automatic, 4096, 0, true, 4096, 0},
    {"data_out_extended_cdb6", block_form::extended, op::write6, 6, cdb_extension::automatic, 512, 0, true, 512, 0},
    {"data_in_legacy_cdb16", block_form::legacy, op::read16, 16, cdb_extension::automatic, 0, 4096, true, 0, 4096},
    {"data_in_extended_cdb16", block_form::extended, op::read16, 16, cdb_extension::cdb16, 0, 4096, true, 0, 4096},
    {"data_in_extended_cdb10_in_cdb32", block_form::extended, op::read10, 10, cdb_extension::cdb32, 0, 512, true, 0,
     512},
    // Both directions: the bidirectional extension's DataInTransferLength is
    // the data-in length; with one shared buffer both report its length.
    {"bidirectional_extension", block_form::extended, op::xdwriteread10, 10, cdb_extension::automatic, 512, 1024,
     true, 512, 1024},
    {"bidirectional_shared_extended", block_form::extended, op::xdwriteread10, 10, cdb_extension::automatic, 512,
     1024, false, 1024, 1024},
    {"bidirectional_shared_legacy", block_form::legacy, op::xdwriteread10, 10, cdb_extension::automatic, 512, 1024,
     false, 1024, 1024},
    {"cdb32_extended", block_form::extended, op::variable_length, 32, cdb_extension::cdb32, 0, 512, true, 0, 512},
    {"cdb_variable_extended", block_form::extended, op::variable_length, 32, cdb_extension::variable, 512, 0, true,
     512, 0},
};

class full_cycle : public command_cycle, public ::testing::WithParamInterface<cycle_case> {};

TEST_P(full_cycle, FetchReadDataCompleteLeaveTheBlockComplete) {
    const cycle_case& shape = GetParam();
    scsi_request request = command_to(0, cdb_of(shape.operation, shape.cdb_length), shape.form);
    request.extension = shape.extension;
    request.data_out = pattern(shape.data_out, 0x11);
    request.data_in_length = shape.data_in;
    request.bidirectional_extension = shape.bidirectional_extension;
    request.timeout_seconds = 37;
    scsi_ticket ticket = submit(request);

    fetched command = program->fetch();
    ASSERT_EQ(command.status, STATUS_SUCCESS);
    EXPECT_EQ(command.information, sizeof(protocol::fetched_command) + shape.cdb_length);
    EXPECT_EQ(command.header.cdb_length, shape.cdb_length);
    EXPECT_EQ(command.cdb, request.cdb);
    EXPECT_EQ(command.header.timeout, 37u);
    EXPECT_EQ(command.header.data_out_length, shape.fetched_out);
    EXPECT_EQ(command.header.data_in_length, shape.fetched_in);
    EXPECT_EQ(command.header.queue_action, 0u);
    EXPECT_EQ(command.header.queue_tag, protocol::untagged_queue_tag);
    EXPECT_EQ(command.reserved(), std::vector<uint8_t>(24, 0));
    EXPECT_FALSE(ticket.peek()) << "the block completed before the program answered";

    if (shape.fetched_out) {
        service_result data = program->read_data(command.header.tag, static_cast<ULONG>(shape.fetched_out));
        ASSERT_EQ(data.status, STATUS_SUCCESS);
        std::vector<uint8_t> expected = request.data_out;
        expected.resize(shape.fetched_out, 0);  // a shared buffer is as long as the longer direction
        EXPECT_EQ(data.output, expected);
    }

    std::vector<uint8_t> data_in = pattern(shape.fetched_in, 0x5A);
    ASSERT_EQ(program->complete({.tag = command.header.tag,
                                 .data_out_length = shape.fetched_out,
                                 .data_in = data_in}),
              STATUS_SUCCESS);

    const scsi_result& result = wait_result(ticket);
    EXPECT_EQ(result.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(result.scsi_status, protocol::scsi_good);
    EXPECT_EQ(result.residual, 0u);
    data_in.resize(shape.data_in);
    EXPECT_EQ(result.data_in, data_in);
}

INSTANTIATE_TEST_SUITE_P(shapes, full_cycle, ::testing::ValuesIn(cycle_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- CDBs longer than the program accepts ----

struct long_cdb_case {
    const char* name;
    size_t cdb_length;
    cdb_extension extension;
    block_form form;
    uint64_t max_cdb;
    size_t bytes_returned;
};

const long_cdb_case long_cdb_cases[] = {
    {"cdb10_max6_legacy", 10, cdb_extension::automatic, block_form::legacy, 6, 6},
    {"cdb32_max16", 32, cdb_extension::cdb32, block_form::extended, 16, 16},
    {"variable40_max32", 40, cdb_extension::variable, block_form::extended, 32, 32},
    {"max_cdb_zero", 16, cdb_extension::cdb16, block_form::extended, 0, 0},
    {"max_cdb_above_length", 10, cdb_extension::automatic, block_form::extended, 64, 10},
};

class long_cdb : public command_cycle, public ::testing::WithParamInterface<long_cdb_case> {};

TEST_P(long_cdb, FetchCarriesTheFullLengthAndAtMostMaxCdbBytes) {
    const long_cdb_case& shape = GetParam();
    scsi_request request = command_to(0, cdb_of(op::variable_length, shape.cdb_length), shape.form);
    request.extension = shape.extension;
    scsi_ticket ticket = submit(request);

    fetched command = program->fetch(shape.max_cdb);
    ASSERT_EQ(command.status, STATUS_SUCCESS);
    EXPECT_EQ(command.header.cdb_length, shape.cdb_length);
    EXPECT_EQ(command.information, sizeof(protocol::fetched_command) + shape.bytes_returned);
    EXPECT_EQ(command.cdb, std::vector<uint8_t>(request.cdb.begin(), request.cdb.begin() + shape.bytes_returned));

    ASSERT_EQ(program->complete({.tag = command.header.tag}), STATUS_SUCCESS);
    EXPECT_EQ(wait_result(ticket).srb_status, SRB_STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(lengths, long_cdb, ::testing::ValuesIn(long_cdb_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- lengths are lowered to what the program returned, never raised ----

struct lowering_case {
    const char* name;
    block_form form;
    size_t data_out;
    uint32_t data_in;
    bool bidirectional_extension;
    uint64_t completed_out;
    size_t completed_in;
    ULONG final_transfer_length;  // DataTransferLength
    size_t final_in;              // data-in bytes the block ends with
    ULONG residual;
};

const lowering_case lowering_cases[] = {
    {"short_read", block_form::extended, 0, 4096, true, 0, 1000, 1000, 1000, 3096},
    {"short_read_legacy", block_form::legacy, 0, 4096, true, 0, 1000, 1000, 1000, 3096},
    {"read_answered_with_more", block_form::extended, 0, 512, true, 0, 600, 512, 512, 0},
    {"short_write", block_form::extended, 4096, 0, true, 2048, 0, 2048, 0, 2048},
    {"write_reported_longer", block_form::legacy, 4096, 0, true, 8192, 0, 4096, 0, 0},
    {"no_data_answered_with_data", block_form::extended, 0, 0, true, 0, 64, 0, 0, 0},
    {"bidirectional_both_short", block_form::extended, 512, 1024, true, 256, 100, 256, 100, 924},
    // One field for both directions: lowered by each, so the smaller wins.
    {"shared_buffer_both_short", block_form::legacy, 512, 1024, false, 1024, 300, 300, 300, 724},
};

class lowering : public command_cycle, public ::testing::WithParamInterface<lowering_case> {};

TEST_P(lowering, CompleteLowersTransferLengths) {
    const lowering_case& shape = GetParam();
    scsi_request request = command_to(0, cdb_of(op::xdwriteread10, 10), shape.form);
    request.data_out = pattern(shape.data_out, 1);
    request.data_in_length = shape.data_in;
    request.bidirectional_extension = shape.bidirectional_extension;
    scsi_ticket ticket = submit(request);

    fetched command = program->fetch();
    ASSERT_EQ(command.status, STATUS_SUCCESS);
    std::vector<uint8_t> data_in = pattern(shape.completed_in, 0x70);
    ASSERT_EQ(program->complete({.tag = command.header.tag,
                                 .data_out_length = shape.completed_out,
                                 .data_in = data_in}),
              STATUS_SUCCESS);

    const scsi_result& result = wait_result(ticket);
    EXPECT_EQ(result.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(result.data_transfer_length, shape.final_transfer_length);
    data_in.resize(shape.final_in);
    EXPECT_EQ(result.data_in, data_in);
    EXPECT_EQ(result.residual, shape.residual);
}

INSTANTIATE_TEST_SUITE_P(lengths, lowering, ::testing::ValuesIn(lowering_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- SCSI status and sense data ----

struct status_case {
    const char* name;
    uint64_t scsi_status;
    size_t sense_sent;
    uint8_t sense_buffer;  // 0: the block has no sense buffer
    UCHAR srb_status;
    UCHAR final_scsi_status;
    UCHAR final_sense_length;
    bool sense_pointer_missing = false;  // a sense length, but no buffer behind it
};

const status_case status_cases[] = {
    {"good", 0x00, 0, 18, SRB_STATUS_SUCCESS, 0x00, 18},
    {"good_ignores_sense_bytes", 0x00, 18, 18, SRB_STATUS_SUCCESS, 0x00, 18},
    {"busy", 0x08, 0, 18, SRB_STATUS_BUSY, 0x08, 18},
    // Every failing status, CHECK CONDITION included, is SrbStatus 0x14 with
    // no flag bits: the sense travels with ScsiStatus 0x02 and the sense length.
    {"check_condition", 0x02, 18, 18, SRB_STATUS_PHASE_SEQUENCE_FAILURE, 0x02, 18},
    {"check_condition_larger_buffer", 0x02, 18, 32, SRB_STATUS_PHASE_SEQUENCE_FAILURE, 0x02, 18},
    {"check_condition_smaller_buffer", 0x02, 18, 8, SRB_STATUS_PHASE_SEQUENCE_FAILURE, 0x02, 8},
    {"check_condition_without_sense_buffer", 0x02, 18, 0, SRB_STATUS_PHASE_SEQUENCE_FAILURE, 0x02, 0},
    {"check_condition_without_sense_bytes", 0x02, 0, 18, SRB_STATUS_PHASE_SEQUENCE_FAILURE, 0x02, 0},
    // Nothing may be copied through a null sense pointer, whatever the length says.
    {"check_condition_sense_length_without_buffer", 0x02, 18, 18, SRB_STATUS_PHASE_SEQUENCE_FAILURE, 0x02, 0, true},
    {"reservation_conflict", 0x18, 0, 18, SRB_STATUS_PHASE_SEQUENCE_FAILURE, 0x18, 18},
    {"task_set_full", 0x28, 18, 18, SRB_STATUS_PHASE_SEQUENCE_FAILURE, 0x28, 18},
    {"condition_met", 0x04, 18, 18, SRB_STATUS_PHASE_SEQUENCE_FAILURE, 0x04, 18},
    // The status byte is the field's low byte.
    {"upper_bytes_ignored", 0x1'0000'0002, 18, 18, SRB_STATUS_PHASE_SEQUENCE_FAILURE, 0x02, 18},
    {"upper_bytes_of_busy_ignored", 0x1'0000'0008, 0, 18, SRB_STATUS_BUSY, 0x08, 18},
};

class completion_status : public command_cycle,
                          public ::testing::WithParamInterface<std::tuple<status_case, block_form>> {};

TEST_P(completion_status, MapsToSrbStatusAndCopiesSense) {
    const auto& [shape, form] = GetParam();
    scsi_request request = command_to(0, cdb_of(op::read10, 10), form);
    request.data_in_length = 512;
    request.sense_length = shape.sense_buffer;
    request.sense_buffer_missing = shape.sense_pointer_missing;
    scsi_ticket ticket = submit(request);

    fetched command = program->fetch();
    ASSERT_EQ(command.status, STATUS_SUCCESS);
    std::vector<uint8_t> sense = pattern(shape.sense_sent, 0xF0);
    ASSERT_EQ(program->complete({.tag = command.header.tag, .scsi_status = shape.scsi_status, .sense = sense}),
              STATUS_SUCCESS);

    const scsi_result& result = wait_result(ticket);
    EXPECT_EQ(result.srb_status, shape.srb_status);
    EXPECT_EQ(result.scsi_status, shape.final_scsi_status);
    EXPECT_EQ(result.sense_info_buffer_length, shape.final_sense_length);
    bool copied = (shape.scsi_status & 0xFF) == protocol::scsi_check_condition;
    std::vector<uint8_t> expected_sense = copied ? sense : std::vector<uint8_t>(shape.final_sense_length, 0);
    expected_sense.resize(shape.final_sense_length, 0);
    EXPECT_EQ(result.sense, expected_sense);
}

INSTANTIATE_TEST_SUITE_P(statuses, completion_status,
                         ::testing::Combine(::testing::ValuesIn(status_cases),
                                            ::testing::Values(block_form::legacy, block_form::extended)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) == block_form::legacy ? "_legacy" : "_extended");
                         });

TEST_F(command_cycle, SenseBytesAreTakenFromAfterTheDataIn) {
    scsi_request request = command_to(0, cdb_of(op::read10, 10));
    request.data_in_length = 512;
    scsi_ticket ticket = submit(request);
    fetched command = program->fetch();
    std::vector<uint8_t> data_in = pattern(100, 0x01);
    std::vector<uint8_t> sense = pattern(18, 0x80);
    ASSERT_EQ(program->complete({.tag = command.header.tag,
                                 .scsi_status = protocol::scsi_check_condition,
                                 .data_in = data_in,
                                 .sense = sense}),
              STATUS_SUCCESS);
    const scsi_result& result = wait_result(ticket);
    EXPECT_EQ(result.data_in, data_in);
    EXPECT_EQ(result.sense, sense);
    EXPECT_EQ(result.residual, 412u);
}

// ---- queue tags and attributes ----

struct queue_case {
    const char* name;
    block_form form;
    std::optional<ostrel::port::queue_tag> tag;
    std::optional<ULONG> io_info_key;
    uint64_t queue_action;
    uint64_t queue_tag;
};

const queue_case queue_cases[] = {
    {"untagged_legacy", block_form::legacy, std::nullopt, std::nullopt, 0, 0xFF},
    {"untagged_extended", block_form::extended, std::nullopt, std::nullopt, 0, 0xFF},
    {"tagged_legacy_keeps_the_low_byte", block_form::legacy,
     ostrel::port::queue_tag{SRB_ORDERED_QUEUE_TAG_REQUEST, 0x1234}, std::nullopt, SRB_ORDERED_QUEUE_TAG_REQUEST, 0x34},
    {"tagged_extended", block_form::extended, ostrel::port::queue_tag{SRB_HEAD_OF_QUEUE_TAG_REQUEST, 0x1234},
     std::nullopt, SRB_HEAD_OF_QUEUE_TAG_REQUEST, 0x1234},
    {"io_information_key_replaces_the_tag", block_form::extended,
     ostrel::port::queue_tag{SRB_SIMPLE_TAG_REQUEST, 0x1234}, ULONG{0xABCDEF}, SRB_SIMPLE_TAG_REQUEST, 0xABCDEF},
    {"io_information_key_of_an_untagged_command", block_form::extended, std::nullopt, ULONG{0xABCDEF}, 0, 0xFF},
};

class queue_fields : public command_cycle, public ::testing::WithParamInterface<queue_case> {};

TEST_P(queue_fields, FetchReportsQueueActionAndTag) {
    const queue_case& shape = GetParam();
    scsi_request request = test_unit_ready(0, shape.form);
    request.tag = shape.tag;
    request.io_info_key = shape.io_info_key;
    scsi_ticket ticket = submit(request);

    fetched command = program->fetch();
    ASSERT_EQ(command.status, STATUS_SUCCESS);
    EXPECT_EQ(command.header.queue_action, shape.queue_action);
    EXPECT_EQ(command.header.queue_tag, shape.queue_tag);
    ASSERT_EQ(program->complete({.tag = command.header.tag}), STATUS_SUCCESS);
    wait_result(ticket);
}

INSTANTIATE_TEST_SUITE_P(tags, queue_fields, ::testing::ValuesIn(queue_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- read_data ----

TEST_F(command_cycle, ReadDataReturnsTheStartOfTheDataOutEveryTime) {
    scsi_request request = command_to(0, cdb_of(op::write10, 10));
    request.data_out = pattern(4096, 0x33);
    scsi_ticket ticket = submit(request);
    fetched command = program->fetch();
    ASSERT_EQ(command.header.data_out_length, 4096u);

    const std::vector<uint8_t> first_100(request.data_out.begin(), request.data_out.begin() + 100);
    for (int repeat = 0; repeat < 2; ++repeat) {
        service_result data = program->read_data(command.header.tag, 100);
        EXPECT_EQ(data.status, STATUS_SUCCESS);
        EXPECT_EQ(data.information, 100u);
        EXPECT_EQ(data.output, first_100);
    }
    service_result whole = program->read_data(command.header.tag, 8192);
    EXPECT_EQ(whole.status, STATUS_SUCCESS);
    EXPECT_EQ(whole.output, request.data_out) << "a larger output buffer gets the data-out length";

    ASSERT_EQ(program->complete({.tag = command.header.tag, .data_out_length = 4096}), STATUS_SUCCESS);
    EXPECT_EQ(wait_result(ticket).srb_status, SRB_STATUS_SUCCESS);
}

TEST_F(command_cycle, ReadDataOfACommandWithoutDataOutReturnsNothing) {
    scsi_request request = command_to(0, cdb_of(op::read10, 10));
    request.data_in_length = 512;
    scsi_ticket ticket = submit(request);
    fetched command = program->fetch();

    service_result data = program->read_data(command.header.tag, 512);
    EXPECT_EQ(data.status, STATUS_SUCCESS);
    EXPECT_EQ(data.information, 0u);

    ASSERT_EQ(program->complete({.tag = command.header.tag, .data_in = pattern(512, 2)}), STATUS_SUCCESS);
    wait_result(ticket);
}

TEST_F(command_cycle, SynchronizeCacheGoesToTheProgram) {
    scsi_ticket ticket = submit(command_to(0, cdb_of(op::synchronize_cache10, 10)));
    fetched command = program->fetch();
    ASSERT_EQ(command.status, STATUS_SUCCESS);
    EXPECT_EQ(command.cdb[0], op::synchronize_cache10);
    ASSERT_EQ(program->complete({.tag = command.header.tag}), STATUS_SUCCESS);
    EXPECT_EQ(wait_result(ticket).srb_status, SRB_STATUS_SUCCESS);
}

}  // namespace
}  // namespace ostrel::driver::testing
