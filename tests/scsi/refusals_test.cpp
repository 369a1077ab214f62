// Every way the target refuses a command: the CHECK CONDITION sense it
// completes with, and that a refusal changes no state.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/scsi/cdb_builders.h"
#include "tests/scsi/scsi_test_support.h"

namespace ostrel::scsi::testing {

namespace {

constexpr std::uint8_t illegal_request = 0x5;
constexpr std::uint8_t invalid_field_in_cdb = 0x24, invalid_opcode = 0x20, parameter_list_length = 0x1A,
                       lba_out_of_range = 0x21, no_additional_sense = 0x00;

struct refusal_case {
    const char* name;
    byte_vector cdb;
    bytes data_out;
    std::uint8_t asc;  // every refusal is ILLEGAL REQUEST with ASCQ 0
};

// MODE SELECT(6) with a parameter list length of `length`.
byte_vector mode_select(std::uint8_t length) { return cdb_of(6, {0x15, 0x10, 0, 0, length}); }

const bytes caching_list = cat({hex("00 00 00 00 08 12 04"), zeros(17)});  // 24 bytes

const refusal_case refusal_cases[] = {
    // Too short to be a CDB at all, whatever its operation code.
    {"empty_cdb", {}, {}, invalid_field_in_cdb},
    {"five_byte_test_unit_ready", cdb_of(5, {0x00}), {}, invalid_field_in_cdb},
    {"five_byte_inquiry", cdb_of(5, {0x12}), {}, invalid_field_in_cdb},

    // Commands the disk does not serve.
    {"read_6", cdb_of(6, {0x08, 0, 0, 0, 1}), {}, invalid_opcode},
    {"write_6", cdb_of(6, {0x0A, 0, 0, 0, 1}), {}, invalid_opcode},
    {"read_12", cdb12(0xA8, 0, 1), {}, invalid_opcode},
    {"write_12", cdb12(0xAA, 0, 1), {}, invalid_opcode},
    {"verify_12", cdb12(0xAF, 0, 1), {}, invalid_opcode},
    {"mode_sense_10", cdb_of(10, {0x5A, 0, 0x3F}), {}, invalid_opcode},
    {"mode_select_10", cdb_of(10, {0x55}), {}, invalid_opcode},
    {"log_sense", cdb_of(10, {0x4D}), {}, invalid_opcode},
    {"report_supported_operation_codes", cdb_of(12, {0xA3, 0x0C}), {}, invalid_opcode},
    {"code_above_report_luns", cdb_of(12, {0xA1}), {}, invalid_opcode},
    {"code_ff", cdb_of(16, {0xFF}), {}, invalid_opcode},

    // Variable-length CDB: only READ, VERIFY and WRITE(32).
    {"variable_length_action_8", cdb32(0x0008, 0, 1), {}, invalid_opcode},
    {"variable_length_action_c", cdb32(0x000C, 0, 1), {}, invalid_opcode},
    {"variable_length_high_byte_of_action", cdb32(0x0109, 0, 1), {}, invalid_opcode},
    // Too short to hold the service action (bytes 8-9): nothing past the end
    // is read, and the CDB is refused as malformed.
    {"variable_length_6_bytes", cdb_of(6, {0x7F}), {}, invalid_field_in_cdb},
    {"variable_length_8_bytes", cdb_of(8, {0x7F}), {}, invalid_field_in_cdb},
    {"variable_length_9_bytes", cdb_of(9, {0x7F, 0, 0, 0, 0, 0, 0, 0, 0x00}), {}, invalid_field_in_cdb},

    // SERVICE ACTION IN(16): READ CAPACITY(16) only.
    {"service_action_in_11", cdb_of(16, {0x9E, 0x11}), {}, invalid_opcode},
    {"service_action_in_0", cdb_of(16, {0x9E, 0x00}), {}, invalid_opcode},
    {"service_action_in_1f", cdb_of(16, {0x9E, 0x1F}), {}, invalid_opcode},

    // INQUIRY pages.
    {"inquiry_page_without_evpd", cdb_of(6, {0x12, 0x00, 0x80, 0, 0xFF}), {}, invalid_field_in_cdb},
    {"inquiry_vpd_block_limits", cdb_of(6, {0x12, 0x01, 0xB0, 0, 0xFF}), {}, no_additional_sense},
    {"inquiry_vpd_b1", cdb_of(6, {0x12, 0x01, 0xB1, 0, 0xFF}), {}, no_additional_sense},
    {"inquiry_vpd_b2", cdb_of(6, {0x12, 0x01, 0xB2, 0, 0xFF}), {}, no_additional_sense},
    {"inquiry_vpd_01", cdb_of(6, {0x12, 0x01, 0x01, 0, 0xFF}), {}, no_additional_sense},

    // MODE SENSE(6) of a page the disk does not have.
    {"mode_sense_control_page", cdb_of(6, {0x1A, 0, 0x0A, 0, 0xFF}), {}, no_additional_sense},
    {"mode_sense_page_0", cdb_of(6, {0x1A, 0, 0x00, 0, 0xFF}), {}, no_additional_sense},
    {"mode_sense_page_3e", cdb_of(6, {0x1A, 0, 0x3E, 0, 0xFF}), {}, no_additional_sense},

    // MODE SELECT(6) parameter lists.
    {"mode_select_1_byte", mode_select(1), hex("00"), parameter_list_length},
    {"mode_select_3_bytes", mode_select(3), hex("00 00 00"), parameter_list_length},
    {"mode_select_length_disagrees", mode_select(23), caching_list, parameter_list_length},
    {"mode_select_length_zero_with_data", mode_select(0), caching_list, parameter_list_length},
    {"mode_select_descriptors_leave_one_page_byte", mode_select(13), cat({hex("00 00 00 08"), zeros(8), hex("08")}),
     parameter_list_length},
    {"mode_select_header_only", mode_select(4), hex("00 00 00 00"), parameter_list_length},
    {"mode_select_caching_cut_short", mode_select(23), cat({hex("00 00 00 00 08 12 04"), zeros(16)}),
     parameter_list_length},
    {"mode_select_caching_wrong_page_length", mode_select(24), cat({hex("00 00 00 00 08 13 04"), zeros(17)}),
     parameter_list_length},
    {"mode_select_iec_cut_short", mode_select(15), cat({hex("00 00 00 00 1C 0A"), zeros(9)}),
     parameter_list_length},
    {"mode_select_iec_wrong_page_length", mode_select(16), cat({hex("00 00 00 00 1C 0B"), zeros(10)}),
     parameter_list_length},
    {"mode_select_control_page", mode_select(16), cat({hex("00 00 00 00 0A 0A"), zeros(10)}), no_additional_sense},

    // The bidirectional echo needs its operand.
    {"echo_without_data_out", cdb_of(10, {0x9D}), {}, parameter_list_length},

    // Transfers that do not fit in blocks 0 to 0xFFFF.
    {"read10_last_block_plus_one", cdb10(op_read10, 0xFFFF, 2), {}, lba_out_of_range},
    {"read10_lba_65537_no_blocks", cdb10(op_read10, 65537, 0), {}, lba_out_of_range},
    {"read10_lba_past_end", cdb10(op_read10, 65536, 1), {}, lba_out_of_range},
    {"read10_lba_max", cdb10(op_read10, 0xFFFFFFFF, 1), {}, lba_out_of_range},
    {"read12_length_65537", cdb12(op_read10, 0, 65537), {}, lba_out_of_range},
    {"read16_lba_2_pow_32", cdb16(op_read16, 0x100000000ull, 0), {}, lba_out_of_range},
    {"read16_lba_2_pow_32_plus_lba_0", cdb16(op_read16, 0x100000000ull, 1), {}, lba_out_of_range},
    {"read16_length_65537", cdb16(op_read16, 0, 65537), {}, lba_out_of_range},
    {"read16_sum_would_wrap", cdb16(op_read16, 0xFFFFFFFFFFFFFFFFull, 1), {}, lba_out_of_range},
    {"read16_length_max", cdb16(op_read16, 1, 0xFFFFFFFF), {}, lba_out_of_range},
    {"read32_lba_past_end", cdb32(sa_read32, 65536, 1), {}, lba_out_of_range},
    {"write32_lba_2_pow_32", cdb32(sa_write32, 0x100000000ull, 1), bytes(4096, 0), lba_out_of_range},
    {"verify10_past_end", cdb10(op_verify10, 0xFFFF, 2), {}, lba_out_of_range},
    {"verify16_past_end", cdb16(op_verify16, 65536, 1), {}, lba_out_of_range},
    {"verify32_past_end", cdb32(sa_verify32, 0, 65537), {}, lba_out_of_range},
    // The range is checked before the data-out.
    {"write10_out_of_range_without_data", cdb10(op_write10, 0xFFFF, 2), {}, lba_out_of_range},

    // A write must carry the whole transfer.
    {"write10_one_byte_short", cdb10(op_write10, 0, 1), bytes(4095, 0xAB), invalid_field_in_cdb},
    {"write16_no_data", cdb16(op_write16, 10, 2), {}, invalid_field_in_cdb},
    {"write32_one_block_short", cdb32(sa_write32, 0, 2), bytes(4096, 0xAB), invalid_field_in_cdb},
};

class refusals : public command_fixture, public ::testing::WithParamInterface<refusal_case> {};

TEST_P(refusals, complete_with_check_condition_and_change_nothing) {
    const refusal_case& c = GetParam();
    const bytes pages_before = run(cdb_of(6, {0x1A, 0, 0x3F})).data_in;

    const command_result result = run(c.cdb, c.data_out);
    EXPECT_EQ(result.sense, expected_sense(illegal_request, c.asc));

    EXPECT_EQ(run(cdb_of(6, {0x1A, 0, 0x3F})).data_in, pages_before) << "a refused command changed a mode page";
}

INSTANTIATE_TEST_SUITE_P(scsi, refusals, ::testing::ValuesIn(refusal_cases),
                         [](const auto& info) { return std::string(info.param.name); });

class unsupported_operation_codes : public command_fixture {};

// Every code outside the command table, in CDBs of every size the target
// decodes, ends in INVALID COMMAND OPERATION CODE.
TEST_F(unsupported_operation_codes, are_refused_by_code_alone) {
    const std::set<unsigned> served = {0x00, 0x03, 0x12, 0x15, 0x16, 0x17, 0x1A, 0x1B, 0x1E, 0x25, 0x28, 0x2A,
                                       0x2F, 0x35, 0x3B, 0x7F, 0x88, 0x8A, 0x8F, 0x91, 0x9D, 0x9E, 0xA0};
    for (unsigned code = 0; code < 256; ++code) {
        if (served.count(code)) continue;
        for (std::size_t size : {6, 10, 12, 16, 32}) {
            const command_result result = run(cdb_of(size, {static_cast<std::uint8_t>(code)}));
            EXPECT_EQ(result.sense, expected_sense(illegal_request, invalid_opcode))
                << "operation code " << code << ", CDB of " << size << " bytes";
        }
    }
}

class refused_commands : public command_fixture {};

// The target keeps no sense between commands.
TEST_F(refused_commands, leave_request_sense_reporting_no_sense) {
    ASSERT_EQ(run(cdb_of(5, {0x00})).sense, expected_sense(illegal_request, invalid_field_in_cdb));
    const command_result result = run(cdb_of(6, {0x03, 0, 0, 0, 18}));
    EXPECT_TRUE(result.sense.empty());
    EXPECT_EQ(result.data_in, hex("70 00 00 00 00 00 00 0A 00 00 00 00 00 00 00 00 00 00"));
}

}  // namespace

}  // namespace ostrel::scsi::testing
