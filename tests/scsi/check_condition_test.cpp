#include <gtest/gtest.h>

#include "scsi/vdisk_request.h"
#include "tests/scsi/scsi_test_support.h"

namespace ostrel::scsi::testing {

namespace {

TEST(check_condition, carries_fixed_format_sense_and_its_message) {
    const check_condition error(0x3, 0x11, 0x02);
    EXPECT_STREQ(error.what(), "scsi check condition");
    EXPECT_EQ(error.sense, hex("70 00 03 00 00 00 00 0A 00 00 00 00 11 02 00 00 00 00"));

    const check_condition copy = error;
    EXPECT_EQ(copy.sense, error.sense);
}

TEST(fixed_format_sense, keeps_only_the_sense_key_bits_in_byte_2) {
    EXPECT_EQ(fixed_format_sense(0xF5, 0x24, 0x00), expected_sense(0x5, 0x24, 0x00));
}

}  // namespace

}  // namespace ostrel::scsi::testing
