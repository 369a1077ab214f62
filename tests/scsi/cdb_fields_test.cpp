// The LBA and transfer length of READ, WRITE and VERIFY, decoded by CDB size.
#include "scsi/cdb_fields.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/scsi/scsi_test_support.h"

namespace ostrel::scsi::testing {

namespace {

struct decode_case {
    const char* name;
    bytes cdb;
    std::uint64_t lba;
    std::uint64_t blocks;
};

const decode_case decode_cases[] = {
    {"ten_bytes", hex("28 00 12 34 56 78 9A BC DE 00"), 0x12345678, 0xBCDE},
    {"twelve_bytes", hex("A8 00 12 34 56 78 9A BC DE F0 11 00"), 0x12345678, 0x9ABCDEF0},
    {"sixteen_bytes", hex("88 00 01 23 45 67 89 AB CD EF 11 22 33 44 55 00"), 0x0123456789ABCDEF, 0x11223344},
    {"thirty_two_bytes",
     hex("7F 00 00 00 00 00 00 18 00 09 00 00 FE DC BA 98 76 54 32 10 AA AA AA AA BB BB BB BB 01 02 03 04"),
     0xFEDCBA9876543210, 0x01020304},
    // Sizes without LBA and length fields decode as LBA 0, 0 blocks.
    {"six_bytes", hex("28 FF FF FF FF FF"), 0, 0},
    {"eleven_bytes", hex("28 00 FF FF FF FF 00 FF FF FF FF"), 0, 0},
    {"thirty_one_bytes", bytes(31, 0xFF), 0, 0},
    {"empty", {}, 0, 0},
};

class block_range_decoding : public ::testing::TestWithParam<decode_case> {};

TEST_P(block_range_decoding, reads_big_endian_fields_of_the_cdb_size) {
    const decode_case& c = GetParam();
    const block_range range = decode_block_range(c.cdb);
    EXPECT_EQ(range.lba, c.lba);
    EXPECT_EQ(range.blocks, c.blocks);
}

INSTANTIATE_TEST_SUITE_P(scsi, block_range_decoding, ::testing::ValuesIn(decode_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(variable_length_service_action, needs_bytes_8_and_9) {
    EXPECT_EQ(variable_length_service_action(hex("7F 00 00 00 00 00 00 18 01 0B")), 0x010B);
    EXPECT_FALSE(variable_length_service_action(hex("7F 00 00 00 00 00 00 18 01")).has_value());
}

}  // namespace

}  // namespace ostrel::scsi::testing
