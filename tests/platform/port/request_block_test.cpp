// The request blocks the miniport receives: both forms at their Windows x64
// offsets (read here by offset, as a driver does), each CDB extension, data
// both ways, tags, power and PnP, malformed headers, and the results read back.
#include "tests/platform/port/port_fixture.h"

namespace ostrel::platform::testing {
namespace {

using ostrel::port::block_form;
using ostrel::port::cdb_extension;

// Extended block (STORAGE_REQUEST_BLOCK), x64 offsets.
constexpr size_t ex_length = 0, ex_function = 2, ex_signature = 8, ex_version = 12, ex_srb_length = 16,
                 ex_srb_function = 20, ex_flags = 24, ex_request_tag = 32, ex_attribute = 38, ex_timeout = 40,
                 ex_address_offset = 52, ex_count = 56, ex_transfer = 60, ex_data_buffer = 64,
                 ex_original_request = 80, ex_miniport_context = 104, ex_offsets = 120;
// BTL8 address, from AddressOffset.
constexpr size_t addr_type = 0, addr_length = 4, addr_path = 8, addr_target = 9, addr_lun = 10;
// Extended data blocks, from their offset.
constexpr size_t data_type = 0, data_length = 4;
constexpr size_t cdb_fixed_length = 10, cdb_fixed_sense_buffer = 16, cdb_fixed_cdb = 24;
constexpr size_t cdb_var_length = 12, cdb_var_sense_buffer = 24, cdb_var_cdb = 32;
constexpr size_t bidir_in_length = 8, bidir_in_buffer = 16;
constexpr size_t io_info_key = 12, io_info_rw_length = 16, io_info_is_write = 20;
constexpr size_t power_flags = 8, power_state = 12, power_action = 16;
constexpr size_t pnp_action = 12, pnp_flags = 16;
// Legacy block (SCSI_REQUEST_BLOCK), x64 offsets.
constexpr size_t lg_length = 0, lg_function = 2, lg_path = 5, lg_target = 6, lg_lun = 7, lg_queue_tag = 8,
                 lg_queue_action = 9, lg_cdb_length = 10, lg_sense_length = 11, lg_flags = 12, lg_transfer = 16,
                 lg_timeout = 20, lg_data_buffer = 24, lg_sense_buffer = 32, lg_original_request = 48,
                 lg_srb_extension = 56, lg_cdb = 72;
constexpr size_t lg_power_flags = 4, lg_power_state = 8, lg_power_action = 64, lg_pnp_action = 8, lg_pnp_flags = 64;

std::vector<uint8_t> cdb_of_length(size_t length) {
    std::vector<uint8_t> cdb(length);
    cdb[0] = test_miniport::opcode_echo;
    for (size_t i = 1; i < length; ++i) cdb[i] = static_cast<uint8_t>(i);
    return cdb;
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& block, size_t from, size_t length) {
    EXPECT_LE(from + length, block.size());
    return {block.begin() + from, block.begin() + std::min(block.size(), from + length)};
}

class request_blocks : public port_fixture {
protected:
    void SetUp() override {
        port_fixture::SetUp();
        start();
    }
    // The offset of extended data block i of a recorded extended block.
    size_t extension(const std::vector<uint8_t>& block, unsigned i) {
        return field<ULONG>(block, ex_offsets + 4 * i);
    }
};

struct cdb_case {
    const char* name;
    size_t cdb_length;
    cdb_extension choice;
    ULONG type;
    ULONG length;  // the extension's Length field
};

class extended_cdb : public request_blocks, public ::testing::WithParamInterface<cdb_case> {};

TEST_P(extended_cdb, the_cdb_travels_in_the_extension_chosen_by_length_or_by_request) {
    auto request = command(cdb_of_length(GetParam().cdb_length), 0);
    request.extension = GetParam().choice;
    request.timeout_seconds = 33;
    request.data_in_length = 64;
    auto result = host->execute(adapter, request);
    EXPECT_EQ(result.srb_status, SRB_STATUS_SUCCESS);
    auto seen = last_start();
    const auto& block = seen.block;
    EXPECT_EQ(seen.irql, DISPATCH_LEVEL);
    EXPECT_EQ(field<USHORT>(block, ex_length), 8);
    EXPECT_EQ(field<UCHAR>(block, ex_function), SRB_FUNCTION_STORAGE_REQUEST_BLOCK);
    EXPECT_EQ(field<ULONG>(block, ex_signature), 0x53524258u);
    EXPECT_EQ(field<ULONG>(block, ex_version), 1u);
    EXPECT_EQ(field<ULONG>(block, ex_srb_length), block.size());
    EXPECT_EQ(field<ULONG>(block, ex_srb_function), SRB_FUNCTION_EXECUTE_SCSI);
    EXPECT_EQ(field<ULONG>(block, ex_flags), SRB_FLAGS_DATA_IN);
    EXPECT_EQ(field<ULONG>(block, ex_timeout), 33u);
    EXPECT_EQ(field<ULONG>(block, ex_transfer), 64u);
    EXPECT_NE(field<uint64_t>(block, ex_data_buffer), 0u);
    EXPECT_NE(field<uint64_t>(block, ex_original_request), 0u);
    EXPECT_NE(field<uint64_t>(block, ex_miniport_context), 0u);
    EXPECT_TRUE(seen.srb_extension_zeroed);
    ASSERT_EQ(field<ULONG>(block, ex_count), 1u);

    size_t address = field<ULONG>(block, ex_address_offset);
    EXPECT_EQ(field<USHORT>(block, address + addr_type), STOR_ADDRESS_TYPE_BTL8);
    EXPECT_EQ(field<ULONG>(block, address + addr_length), 4u);

    size_t cdb = extension(block, 0);
    EXPECT_EQ(cdb % 8, 0u);
    EXPECT_EQ(field<ULONG>(block, cdb + data_type), GetParam().type);
    EXPECT_EQ(field<ULONG>(block, cdb + data_length), GetParam().length);
    bool variable = GetParam().type == SrbExDataTypeScsiCdbVar;
    ULONG cdb_length = variable ? field<ULONG>(block, cdb + cdb_var_length) : field<UCHAR>(block, cdb + cdb_fixed_length);
    EXPECT_EQ(cdb_length, GetParam().cdb_length);
    EXPECT_EQ(slice(block, cdb + (variable ? cdb_var_cdb : cdb_fixed_cdb), GetParam().cdb_length),
              cdb_of_length(GetParam().cdb_length));
    EXPECT_NE(field<uint64_t>(block, cdb + (variable ? cdb_var_sense_buffer : cdb_fixed_sense_buffer)), 0u);
    EXPECT_EQ(seen.cdb, cdb_of_length(GetParam().cdb_length));
}

INSTANTIATE_TEST_SUITE_P(
    lengths, extended_cdb,
    ::testing::Values(cdb_case{"six_bytes_in_cdb16", 6, cdb_extension::automatic, SrbExDataTypeScsiCdb16, 32},
                    cdb_case{"sixteen_bytes_in_cdb16", 16, cdb_extension::automatic, SrbExDataTypeScsiCdb16, 32},
                    cdb_case{"seventeen_bytes_in_cdb32", 17, cdb_extension::automatic, SrbExDataTypeScsiCdb32, 48},
                    cdb_case{"thirty_two_bytes_in_cdb32", 32, cdb_extension::automatic, SrbExDataTypeScsiCdb32, 48},
                    cdb_case{"forty_bytes_in_variable", 40, cdb_extension::automatic, SrbExDataTypeScsiCdbVar, 24 + 40},
                    cdb_case{"ten_bytes_forced_variable", 10, cdb_extension::variable, SrbExDataTypeScsiCdbVar, 24 + 10},
                    cdb_case{"ten_bytes_forced_cdb32", 10, cdb_extension::cdb32, SrbExDataTypeScsiCdb32, 48}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(request_blocks, a_legacy_block_has_every_field_at_its_offset) {
    auto request = command(cdb_of_length(10), 2);
    test_miniport::settings().present_targets = {2};
    request.form = block_form::legacy;
    request.data_in_length = 512;
    request.sense_length = 24;
    request.timeout_seconds = 45;
    request.tag = ostrel::port::queue_tag{SRB_ORDERED_QUEUE_TAG_REQUEST, 0x117};
    host->execute(adapter, request);
    auto seen = last_start();
    const auto& block = seen.block;
    ASSERT_EQ(block.size(), 88u);
    EXPECT_EQ(field<USHORT>(block, lg_length), 88);
    EXPECT_EQ(field<UCHAR>(block, lg_function), SRB_FUNCTION_EXECUTE_SCSI);
    EXPECT_EQ(field<UCHAR>(block, lg_path), 0);
    EXPECT_EQ(field<UCHAR>(block, lg_target), 2);
    EXPECT_EQ(field<UCHAR>(block, lg_lun), 0);
    EXPECT_EQ(field<UCHAR>(block, lg_queue_tag), 0x17);  // the low byte of the tag
    EXPECT_EQ(field<UCHAR>(block, lg_queue_action), SRB_ORDERED_QUEUE_TAG_REQUEST);
    EXPECT_EQ(field<UCHAR>(block, lg_cdb_length), 10);
    EXPECT_EQ(field<UCHAR>(block, lg_sense_length), 24);
    EXPECT_EQ(field<ULONG>(block, lg_flags), SRB_FLAGS_DATA_IN | SRB_FLAGS_QUEUE_ACTION_ENABLE);
    EXPECT_EQ(field<ULONG>(block, lg_transfer), 512u);
    EXPECT_EQ(field<ULONG>(block, lg_timeout), 45u);
    EXPECT_NE(field<uint64_t>(block, lg_data_buffer), 0u);
    EXPECT_NE(field<uint64_t>(block, lg_sense_buffer), 0u);
    EXPECT_NE(field<uint64_t>(block, lg_original_request), 0u);
    EXPECT_NE(field<uint64_t>(block, lg_srb_extension), 0u);
    EXPECT_EQ(slice(block, lg_cdb, 10), cdb_of_length(10));
    EXPECT_TRUE(seen.srb_extension_zeroed);
}

TEST_F(request_blocks, an_extended_tagged_block_carries_attribute_tag_and_io_information_key) {
    auto request = command(cdb_of_length(10));
    request.tag = ostrel::port::queue_tag{SRB_HEAD_OF_QUEUE_TAG_REQUEST, 0xABCDE};
    request.io_info_key = 0x5150;
    host->execute(adapter, request);
    const auto block = last_start().block;
    EXPECT_EQ(field<ULONG>(block, ex_flags) & SRB_FLAGS_QUEUE_ACTION_ENABLE, ULONG(SRB_FLAGS_QUEUE_ACTION_ENABLE));
    EXPECT_EQ(field<ULONG>(block, ex_request_tag), 0xABCDEu);
    EXPECT_EQ(field<USHORT>(block, ex_attribute), SRB_HEAD_OF_QUEUE_TAG_REQUEST);
    ASSERT_EQ(field<ULONG>(block, ex_count), 2u);
    size_t io_info = extension(block, 1);
    EXPECT_EQ(field<ULONG>(block, io_info + data_type), ULONG(SrbExDataTypeIoInfo));
    EXPECT_EQ(field<ULONG>(block, io_info + data_length), 24u);
    EXPECT_EQ(field<ULONG>(block, io_info + io_info_key), 0x5150u);
}

// The I/O information names the length the block moves, read or write:
// the block's data length, which must be set before the extension is.
TEST_F(request_blocks, the_io_information_carries_the_transfer_length_and_direction) {
    struct transfer {
        const char* name;
        size_t out;
        ULONG in;
        ULONG length;
        UCHAR write;
    };
    for (const transfer& t : {transfer{"read", 0, 512, 512, 0}, transfer{"write", 6, 0, 6, 1}}) {
        SCOPED_TRACE(t.name);
        auto request = command(cdb_of_length(10));
        request.io_info_key = 0x5150;
        request.data_out.assign(t.out, 0x5a);
        request.data_in_length = t.in;
        host->execute(adapter, request);
        const auto block = last_start().block;
        ASSERT_EQ(field<ULONG>(block, ex_count), 2u);
        const size_t io_info = extension(block, 1);
        EXPECT_EQ(field<ULONG>(block, ex_transfer), t.length);
        EXPECT_EQ(field<ULONG>(block, io_info + io_info_rw_length), t.length);
        EXPECT_EQ(field<UCHAR>(block, io_info + io_info_is_write), t.write);
    }
}

TEST_F(request_blocks, an_untagged_block_has_no_queue_action) {
    host->execute(adapter, command(cdb_of_length(6)));
    const auto block = last_start().block;
    EXPECT_EQ(field<ULONG>(block, ex_flags) & SRB_FLAGS_QUEUE_ACTION_ENABLE, 0u);
    EXPECT_EQ(field<ULONG>(block, ex_request_tag), ULONG(SP_UNTAGGED));
}

TEST_F(request_blocks, data_both_ways_uses_a_bidirectional_extension) {
    auto request = command(cdb_of_length(10));
    request.data_out = {1, 2, 3, 4, 5, 6};
    request.data_in_length = 4;
    auto result = host->execute(adapter, request);
    auto seen = last_start();
    const auto& block = seen.block;
    EXPECT_EQ(field<ULONG>(block, ex_flags) & SRB_FLAGS_UNSPECIFIED_DIRECTION, ULONG(SRB_FLAGS_UNSPECIFIED_DIRECTION));
    EXPECT_EQ(field<ULONG>(block, ex_transfer), 6u);
    EXPECT_EQ(seen.data_out, request.data_out);
    ASSERT_EQ(field<ULONG>(block, ex_count), 2u);
    size_t bidirectional = extension(block, 1);
    EXPECT_EQ(field<ULONG>(block, bidirectional + data_type), ULONG(SrbExDataTypeBidirectional));
    EXPECT_EQ(field<ULONG>(block, bidirectional + data_length), 16u);
    EXPECT_EQ(field<ULONG>(block, bidirectional + bidir_in_length), 4u);
    EXPECT_NE(field<uint64_t>(block, bidirectional + bidir_in_buffer), field<uint64_t>(block, ex_data_buffer));
    EXPECT_EQ(result.data_in, (std::vector<uint8_t>{6, 5, 4, 3}));  // the echo target reverses data-out
    EXPECT_EQ(result.residual, 0u);
}

TEST_F(request_blocks, data_both_ways_in_a_legacy_block_shares_one_buffer) {
    auto request = command(cdb_of_length(10));
    request.form = block_form::legacy;
    request.data_out = {1, 2, 3};
    request.data_in_length = 5;
    auto result = host->execute(adapter, request);
    auto seen = last_start();
    EXPECT_EQ(field<ULONG>(seen.block, lg_flags), ULONG(SRB_FLAGS_UNSPECIFIED_DIRECTION));
    EXPECT_EQ(field<ULONG>(seen.block, lg_transfer), 5u);  // the larger of the two
    EXPECT_EQ(slice(seen.data_out, 0, 3), request.data_out);
    EXPECT_EQ(result.data_in, (std::vector<uint8_t>{0, 0, 3, 2, 1}));
}

struct function_case {
    const char* name;
    UCHAR function;
    block_form form;
    bool adapter_level;
};

class function_blocks : public request_blocks, public ::testing::WithParamInterface<function_case> {};

TEST_P(function_blocks, carry_their_function_address_and_flags) {
    ostrel::port::function_request call;
    call.function = GetParam().function;
    call.form = GetParam().form;
    call.address = {0, 0, 0};
    call.adapter_level = GetParam().adapter_level;
    call.power_state = StorPowerDeviceD3;
    call.power_action = StorPowerActionShutdown;
    call.pnp_action = StorRemoveDevice;
    auto result = host->submit(adapter, call).wait();
    EXPECT_EQ(result.srb_status, SRB_STATUS_SUCCESS);
    const auto block = last_start().block;
    UCHAR flag = GetParam().adapter_level ? 1 : 0;
    if (GetParam().form == block_form::legacy) {
        EXPECT_EQ(field<UCHAR>(block, lg_function), GetParam().function);
        if (GetParam().function == SRB_FUNCTION_POWER) {
            EXPECT_EQ(field<UCHAR>(block, lg_power_flags), flag);
            EXPECT_EQ(field<ULONG>(block, lg_power_state), ULONG(StorPowerDeviceD3));
            EXPECT_EQ(field<ULONG>(block, lg_power_action), ULONG(StorPowerActionShutdown));
        } else if (GetParam().function == SRB_FUNCTION_PNP) {
            EXPECT_EQ(field<ULONG>(block, lg_pnp_action), ULONG(StorRemoveDevice));
            EXPECT_EQ(field<ULONG>(block, lg_pnp_flags), flag);
        }
        return;
    }
    EXPECT_EQ(field<ULONG>(block, ex_srb_function), GetParam().function);
    bool has_data = GetParam().function == SRB_FUNCTION_POWER || GetParam().function == SRB_FUNCTION_PNP;
    ASSERT_EQ(field<ULONG>(block, ex_count), has_data ? 1u : 0u);
    if (!has_data) return;
    size_t data = extension(block, 0);
    if (GetParam().function == SRB_FUNCTION_POWER) {
        EXPECT_EQ(field<ULONG>(block, data + data_type), ULONG(SrbExDataTypePower));
        EXPECT_EQ(field<ULONG>(block, data + data_length), 12u);
        EXPECT_EQ(field<UCHAR>(block, data + power_flags), flag);
        EXPECT_EQ(field<ULONG>(block, data + power_state), ULONG(StorPowerDeviceD3));
        EXPECT_EQ(field<ULONG>(block, data + power_action), ULONG(StorPowerActionShutdown));
    } else {
        EXPECT_EQ(field<ULONG>(block, data + data_type), ULONG(SrbExDataTypePnP));
        EXPECT_EQ(field<ULONG>(block, data + data_length), 16u);
        EXPECT_EQ(field<ULONG>(block, data + pnp_action), ULONG(StorRemoveDevice));
        EXPECT_EQ(field<ULONG>(block, data + pnp_flags), flag);
    }
}

INSTANTIATE_TEST_SUITE_P(
    each, function_blocks,
    ::testing::Values(function_case{"shutdown_extended", SRB_FUNCTION_SHUTDOWN, block_form::extended, false},
                    function_case{"flush_legacy", SRB_FUNCTION_FLUSH, block_form::legacy, false},
                    function_case{"reset_unit_extended", SRB_FUNCTION_RESET_LOGICAL_UNIT, block_form::extended, false},
                    function_case{"abort_extended", SRB_FUNCTION_ABORT_COMMAND, block_form::extended, false},
                    function_case{"unit_power_extended", SRB_FUNCTION_POWER, block_form::extended, false},
                    function_case{"adapter_power_extended", SRB_FUNCTION_POWER, block_form::extended, true},
                    function_case{"adapter_power_legacy", SRB_FUNCTION_POWER, block_form::legacy, true},
                    function_case{"unit_pnp_extended", SRB_FUNCTION_PNP, block_form::extended, false},
                    function_case{"adapter_pnp_legacy", SRB_FUNCTION_PNP, block_form::legacy, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct fault_case {
    const char* name;
    ostrel::port::header_fault fault;
    size_t offset;
    ULONG expected;
};

class header_faults : public request_blocks, public ::testing::WithParamInterface<fault_case> {};

TEST_P(header_faults, reach_the_miniport_as_asked) {
    ostrel::port::function_request call;
    call.function = SRB_FUNCTION_SHUTDOWN;
    call.fault = GetParam().fault;
    host->submit(adapter, call).wait();
    const auto block = last_start().block;
    ULONG value = GetParam().offset == ex_length ? field<USHORT>(block, ex_length) : field<ULONG>(block, GetParam().offset);
    EXPECT_EQ(value, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    each, header_faults,
    ::testing::Values(fault_case{"length", ostrel::port::header_fault::length, ex_length, 88},
                    fault_case{"signature", ostrel::port::header_fault::signature, ex_signature, 0},
                    fault_case{"version", ostrel::port::header_fault::version, ex_version, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(request_blocks, residual_is_the_requested_length_less_the_final_one) {
    test_miniport::settings().shorten_by = 3;
    auto request = command(cdb_of_length(10));
    request.data_out = {9, 8, 7, 6, 5, 4, 3, 2};
    request.data_in_length = 8;
    auto result = host->execute(adapter, request);
    EXPECT_EQ(result.srb_status, SRB_STATUS_SUCCESS);
    EXPECT_EQ(result.data_in, (std::vector<uint8_t>{2, 3, 4, 5, 6}));
    EXPECT_EQ(result.residual, 3u);
}

TEST_F(request_blocks, sense_data_comes_back_with_its_length) {
    for (auto form : {block_form::extended, block_form::legacy}) {
        auto request = command({test_miniport::opcode_check, 0, 0, 0, 0, 0});
        request.form = form;
        request.sense_length = 32;
        auto result = host->execute(adapter, request);
        EXPECT_EQ(result.srb_status, SRB_STATUS_PHASE_SEQUENCE_FAILURE);
        EXPECT_EQ(result.scsi_status, 0x02);
        EXPECT_EQ(result.sense_info_buffer_length, 18);
        ASSERT_EQ(result.sense.size(), 18u);
        EXPECT_EQ(result.sense[0], 0x70);
        EXPECT_EQ(result.sense[2], 0x05);
        EXPECT_EQ(result.sense[12], 0x20);
    }
}

TEST_F(request_blocks, what_a_form_cannot_carry_is_refused_before_the_miniport) {
    auto request = command(cdb_of_length(20));
    request.form = block_form::legacy;
    EXPECT_THROW(host->submit(adapter, request), std::invalid_argument);
    request.form = block_form::extended;
    request.extension = cdb_extension::cdb16;
    EXPECT_THROW(host->submit(adapter, request), std::invalid_argument);
    EXPECT_TRUE(test_miniport::record().starts.empty());
}

class legacy_only : public port_fixture {};

TEST_F(legacy_only, a_miniport_without_extended_registration_gets_legacy_blocks) {
    test_miniport::settings().srb_type_flags = SRB_TYPE_FLAG_SCSI_REQUEST_BLOCK;
    start();
    EXPECT_EQ(host->adapter(adapter).config.SrbType, SRB_TYPE_SCSI_REQUEST_BLOCK);
    host->execute(adapter, command(cdb_of_length(6)));
    EXPECT_EQ(field<UCHAR>(last_start().block, lg_function), SRB_FUNCTION_EXECUTE_SCSI);
    auto request = command(cdb_of_length(6));
    request.form = block_form::extended;
    EXPECT_THROW(host->submit(adapter, request), std::invalid_argument);
}

}  // namespace
}  // namespace ostrel::platform::testing
