// MODE SELECT(6) stores pages exactly as sent; MODE SENSE(6) returns them.
#include <gtest/gtest.h>

#include <string>

#include "tests/scsi/scsi_test_support.h"

namespace ostrel::scsi::testing {

namespace {

const bytes initial_caching = cat({hex("08 12"), zeros(18)});
const bytes initial_iec = cat({hex("1C 0A"), zeros(10)});
const bytes caching_with_wce = cat({hex("08 12 04"), zeros(17)});
const bytes caching_all_set = cat({hex("C8 12"), bytes(18, 0xFF)});  // PS and SPF kept as sent
const bytes iec_as_sent = hex("9C 0A 08 06 00 00 00 0A 00 00 00 01");

struct selection_case {
    const char* name;
    bytes parameter_list;  // sent with PARAMETER LIST LENGTH = its size
    bytes caching_after;
    bytes iec_after;
};

const selection_case selection_cases[] = {
    {"caching_write_cache_enabled", cat({zeros(4), caching_with_wce}), caching_with_wce, initial_iec},
    {"caching_after_block_descriptor", cat({hex("00 00 00 08"), bytes(8, 0x5A), caching_with_wce}), caching_with_wce,
     initial_iec},
    {"only_the_first_page_is_taken", cat({zeros(4), caching_with_wce, iec_as_sent}), caching_with_wce, initial_iec},
    {"bytes_after_the_page_are_ignored", cat({zeros(4), caching_with_wce, bytes(6, 0xEE)}), caching_with_wce,
     initial_iec},
    {"caching_stored_as_sent", cat({hex("FF FF FF 00"), caching_all_set}), caching_all_set, initial_iec},
    {"iec_stored_as_sent", cat({zeros(4), iec_as_sent}), initial_caching, iec_as_sent},
};

class mode_selection : public command_fixture, public ::testing::WithParamInterface<selection_case> {};

TEST_P(mode_selection, stores_the_page_that_mode_sense_returns) {
    const selection_case& c = GetParam();
    const auto length = static_cast<std::uint8_t>(c.parameter_list.size());

    const command_result selected = run(cdb_of(6, {0x15, 0x10, 0, 0, length}), c.parameter_list);
    ASSERT_TRUE(selected.sense.empty());
    EXPECT_EQ(selected.data_out_size, c.parameter_list.size()) << "the whole list counts as consumed";

    const command_result sensed = run(cdb_of(6, {0x1A, 0, 0x3F, 0, 0xFF}));
    EXPECT_EQ(sensed.data_in, cat({hex("23 00 00 00"), c.caching_after, c.iec_after}));
}

INSTANTIATE_TEST_SUITE_P(scsi, mode_selection, ::testing::ValuesIn(selection_cases),
                         [](const auto& info) { return std::string(info.param.name); });

class mode_pages : public command_fixture {};

TEST_F(mode_pages, selected_caching_page_is_sensed_alone) {
    ASSERT_TRUE(run(cdb_of(6, {0x15, 0x10, 0, 0, 24}), cat({zeros(4), caching_with_wce})).sense.empty());
    EXPECT_EQ(run(cdb_of(6, {0x1A, 0, 0x08, 0, 0xFF})).data_in, cat({hex("17 00 00 00"), caching_with_wce}));
}

TEST_F(mode_pages, empty_parameter_list_succeeds_whatever_the_cdb_says) {
    const command_result selected = run(cdb_of(6, {0x15, 0x10, 0, 0, 24}));
    EXPECT_TRUE(selected.sense.empty());
    EXPECT_EQ(run(cdb_of(6, {0x1A, 0, 0x3F})).data_in, cat({hex("23 00 00 00"), initial_caching, initial_iec}));
}

TEST_F(mode_pages, belong_to_their_disk) {
    ASSERT_TRUE(run(cdb_of(6, {0x15, 0x10, 0, 0, 24}), cat({zeros(4), caching_with_wce})).sense.empty());
    unused_adapter other_adapter;
    vdisk other(other_adapter);
    command_result sensed;
    auto* request = new vdisk_request;
    request->cdb = cdb_of(6, {0x1A, 0, 0x08});
    request->on_complete = [&sensed](const vdisk_request& done) {
        sensed.data_in.assign(done.data_in.begin(), done.data_in.end());
        delete &done;
    };
    other.execute(*request);
    EXPECT_EQ(sensed.data_in, cat({hex("17 00 00 00"), initial_caching}));
}

}  // namespace

}  // namespace ostrel::scsi::testing
