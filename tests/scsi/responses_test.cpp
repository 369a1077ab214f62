// Commands the target answers from memory: the exact data-in bytes, GOOD, and
// how many data-out bytes count as consumed.
#include <gtest/gtest.h>

#include <string>

#include "tests/scsi/cdb_builders.h"
#include "tests/scsi/scsi_test_support.h"

namespace ostrel::scsi::testing {

namespace {

struct response_case {
    const char* name;
    byte_vector cdb;
    bytes data_out;
    bytes data_in;
    std::size_t data_out_consumed;
};

const bytes vendor = ascii("Talvenix");
const bytes product = ascii("Virtual Disk    ");
const bytes standard_inquiry = cat({hex("00 80 07 12 1F 00 00 02"), vendor, product, ascii("3700")});
const bytes no_sense = hex("70 00 00 00 00 00 00 0A 00 00 00 00 00 00 00 00 00 00");
const bytes capacity_10 = hex("00 00 FF FF 00 00 10 00");
const bytes capacity_16 = hex("00 00 00 00 00 00 FF FF 00 00 10 00");
const bytes initial_caching = cat({hex("08 12"), zeros(18)});
const bytes initial_iec = cat({hex("1C 0A"), zeros(10)});

const response_case response_cases[] = {
    // Nothing to do, nothing returned.
    {"test_unit_ready", cdb_of(6, {0x00}), {}, {}, 0},
    {"reserve_6", cdb_of(6, {0x16}), {}, {}, 0},
    {"release_6", cdb_of(6, {0x17}), {}, {}, 0},
    {"start_stop_unit", cdb_of(6, {0x1B, 0, 0, 0, 0x01}), {}, {}, 0},
    {"prevent_allow_medium_removal", cdb_of(6, {0x1E, 0, 0, 0, 0x01}), {}, {}, 0},
    {"synchronize_cache_10", cdb_of(10, {0x35}), {}, {}, 0},
    {"synchronize_cache_16", cdb_of(16, {0x91}), {}, {}, 0},
    {"write_buffer_consumes_all", cdb_of(10, {0x3B, 0x02, 0, 0, 0, 0, 0, 0x02, 0x00}), bytes(512, 0x77), {}, 512},

    {"request_sense", cdb_of(6, {0x03, 0, 0, 0, 252}), {}, no_sense, 0},
    {"request_sense_desc_bit_ignored", cdb_of(6, {0x03, 0x01, 0, 0, 252}), {}, no_sense, 0},

    {"read_capacity_10", cdb_of(10, {0x25}), {}, capacity_10, 0},
    {"read_capacity_10_lba_and_pmi_ignored", cdb_of(10, {0x25, 0, 0x12, 0x34, 0x56, 0x78, 0, 0, 0x01}), {},
     capacity_10, 0},
    {"read_capacity_16", cdb_of(16, {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20}), {}, capacity_16, 0},
    {"read_capacity_16_upper_bits_of_byte_1", cdb_of(16, {0x9E, 0xF0}), {}, capacity_16, 0},

    {"report_luns", cdb_of(12, {0xA0, 0, 0x00, 0, 0, 0, 0, 0, 0x10}), {},
     hex("00 00 00 08 00 00 00 00 00 00 00 00 00 00 00 00"), 0},
    {"report_luns_select_report_ignored", cdb_of(12, {0xA0, 0, 0x02}), {},
     hex("00 00 00 08 00 00 00 00 00 00 00 00 00 00 00 00"), 0},

    // The echo complements the first byte and consumes only that one.
    {"echo", cdb_of(10, {0x9D}), hex("5A 01 02"), bytes(10, 0xA5), 1},
    {"echo_of_zero", cdb_of(16, {0x9D, 0x1F}), hex("00"), bytes(10, 0xFF), 1},

    // INQUIRY: the allocation length is the driver's business.
    {"inquiry_standard", cdb_of(6, {0x12, 0, 0, 0, 36}), {}, standard_inquiry, 0},
    {"inquiry_allocation_length_5", cdb_of(6, {0x12, 0, 0, 0, 5}), {}, standard_inquiry, 0},
    {"inquiry_cmddt_ignored", cdb_of(6, {0x12, 0x02, 0, 0, 36}), {}, standard_inquiry, 0},
    {"vpd_supported_pages", cdb_of(6, {0x12, 0x01, 0x00, 0, 0xFF}), {}, hex("00 00 00 05 00 80 83 84 86"), 0},
    {"vpd_unit_serial_number", cdb_of(6, {0x12, 0x01, 0x80, 0, 0xFF}), {},
     cat({hex("00 80 00 0C"), ascii("OSTREL_DSN_1")}), 0},
    {"vpd_device_identification", cdb_of(6, {0x12, 0x01, 0x83, 0, 0xFF}), {},
     cat({hex("00 83 00 34 02 01 00 24"), vendor, product, ascii("OSTREL_DSN_1"),
          hex("01 02 00 08 FF FF FF 00 00 00 00 00")}),
     0},
    {"vpd_84", cdb_of(6, {0x12, 0x01, 0x84, 0, 0xFF}), {}, cat({hex("00 84 00 0C"), ascii("OSTREL_MSN_1")}), 0},
    {"vpd_extended_inquiry_data", cdb_of(6, {0x12, 0x01, 0x86, 0, 0xFF}), {}, cat({hex("00 86 00 3C"), zeros(60)}),
     0},

    // MODE SENSE(6) of the pages as they are at start-up.
    {"mode_sense_all_pages", cdb_of(6, {0x1A, 0, 0x3F, 0, 0xFF}), {},
     cat({hex("23 00 00 00"), initial_caching, initial_iec}), 0},
    {"mode_sense_caching", cdb_of(6, {0x1A, 0, 0x08, 0, 0xFF}), {}, cat({hex("17 00 00 00"), initial_caching}), 0},
    {"mode_sense_caching_changeable_values", cdb_of(6, {0x1A, 0, 0x48, 0, 0xFF}), {},
     cat({hex("17 00 00 00"), initial_caching}), 0},
    {"mode_sense_caching_saved_values", cdb_of(6, {0x1A, 0, 0xC8, 0, 0xFF}), {},
     cat({hex("17 00 00 00"), initial_caching}), 0},
    {"mode_sense_no_block_descriptor_with_dbd_0", cdb_of(6, {0x1A, 0x00, 0x1C, 0, 0xFF}), {},
     cat({hex("0F 00 00 00"), initial_iec}), 0},
    {"mode_sense_iec_dbd_1_subpage_ignored", cdb_of(6, {0x1A, 0x08, 0x1C, 0xFF, 0xFF}), {},
     cat({hex("0F 00 00 00"), initial_iec}), 0},

    // VERIFY touches no file and does not shorten data-out.
    {"verify10_last_block", cdb10(op_verify10, 0xFFFF, 1), bytes(4096 + 512, 0x11), {}, 4096 + 512},
    {"verify16_whole_disk", cdb16(op_verify16, 0, 65536), {}, {}, 0},
    {"verify16_no_blocks_just_past_end", cdb16(op_verify16, 65536, 0), {}, {}, 0},
    {"verify32", cdb32(sa_verify32, 0x1234, 16), {}, {}, 0},
    // A CDB size without LBA and length fields is LBA 0, 0 blocks.
    {"verify_six_byte_cdb", cdb_of(6, {op_verify10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), {}, {}, 0},
};

class responses : public command_fixture, public ::testing::WithParamInterface<response_case> {};

TEST_P(responses, complete_good_with_exact_data) {
    const response_case& c = GetParam();
    const command_result result = run(c.cdb, c.data_out);
    EXPECT_TRUE(result.sense.empty()) << "sense key " << (result.sense.size() > 2 ? result.sense[2] : -1);
    EXPECT_EQ(result.data_in, c.data_in);
    EXPECT_EQ(result.data_out_size, c.data_out_consumed);
}

INSTANTIATE_TEST_SUITE_P(scsi, responses, ::testing::ValuesIn(response_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace ostrel::scsi::testing
