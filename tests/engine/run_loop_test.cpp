// The serving loop and the completion handler: ownership of requests, the
// pending count, and how each kind of failure ends serving.
#include <gtest/gtest.h>

#include "platform/user/fault_injection.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/leak_scope.h"

namespace ostrel::engine::testing {

namespace {

constexpr std::uint8_t illegal_request = 0x5;

class run_loop : public engine_fixture {
protected:
    void SetUp() override { open_image(); }
};

TEST_F(run_loop, ends_normally_when_the_first_fetch_reports_the_driver_gone) {
    adapter.fail_fetch(ERROR_DEVICE_NOT_CONNECTED);
    disk.run();
    EXPECT_EQ(adapter.fetches, 1);
    EXPECT_EQ(disk.outstanding(), 0u);
    EXPECT_TRUE(adapter.completions.empty());

    captured_console console;
    disk.close();
    EXPECT_EQ(console.text(), L"");
}

TEST_F(run_loop, passes_on_any_other_fetch_error_without_completing_anything) {
    adapter.deliver(1, cdb_of(6, {0x00}));
    adapter.fail_fetch(ERROR_GEN_FAILURE);
    try {
        disk.run();
        FAIL() << "run returned";
    } catch (const win::windows_error& error) {
        EXPECT_EQ(error.code().value(), ERROR_GEN_FAILURE);
    }
    ASSERT_EQ(adapter.completions.size(), 1u) << "only the delivered command completes";
    EXPECT_EQ(disk.outstanding(), 0u);
}

TEST_F(run_loop, counts_every_request_including_those_refused_at_once) {
    adapter.deliver(1, cdb_of(5, {0x00}));    // too short
    adapter.deliver(2, cdb_of(10, {0x5A}));   // not served
    adapter.deliver(3, cdb_of(6, {0x00}));    // TEST UNIT READY
    adapter.deliver(4, cdb_of(10, {0x25}));   // READ CAPACITY(10)
    disk.run();

    ASSERT_EQ(adapter.completions.size(), 4u);
    for (const auto& c : adapter.completions) EXPECT_EQ(c.pending, 1u) << "tag " << c.tag;
    EXPECT_EQ(disk.outstanding(), 0u);
    EXPECT_EQ(adapter.completions[0].sense, expected_sense(illegal_request, 0x24));
    EXPECT_EQ(adapter.completions[1].sense, expected_sense(illegal_request, 0x20));
    EXPECT_TRUE(adapter.completions[2].sense.empty());
    EXPECT_EQ(adapter.completions[3].data_in, hex("00 00 FF FF 00 00 10 00"));
}

TEST_F(run_loop, passes_tags_back_unchanged) {
    adapter.deliver(0xFEDCBA9876543210ull, cdb_of(6, {0x00}));
    adapter.deliver(0, cdb_of(6, {0x00}));
    disk.run();
    ASSERT_EQ(adapter.completions.size(), 2u);
    EXPECT_EQ(adapter.completions[0].tag, 0xFEDCBA9876543210ull);
    EXPECT_EQ(adapter.completions[1].tag, 0u);
}

TEST_F(run_loop, frees_a_request_whose_complete_finds_the_driver_gone_and_serves_on) {
    adapter.deliver(1, cdb_of(6, {0x00}));
    adapter.deliver(2, cdb_of(6, {0x00}));
    adapter.complete_errors[1] = ERROR_DEVICE_NOT_CONNECTED;
    disk.run();
    ASSERT_EQ(adapter.completions.size(), 2u);
    EXPECT_EQ(adapter.completions[1].tag, 2u);
    EXPECT_EQ(disk.outstanding(), 0u);
}

TEST_F(run_loop, ends_with_the_error_of_a_failing_complete) {
    adapter.deliver(1, cdb_of(6, {0x00}));
    adapter.deliver(2, cdb_of(6, {0x00}));
    adapter.complete_errors[1] = ERROR_NO_SYSTEM_RESOURCES;
    {
        // The request whose complete failed is neither freed nor uncounted.
        leak_scope unfreed_request;
        try {
            disk.run();
            FAIL() << "run returned";
        } catch (const win::windows_error& error) {
            EXPECT_EQ(error.code().value(), ERROR_NO_SYSTEM_RESOURCES);
        }
    }
    EXPECT_EQ(adapter.fetches, 1) << "serving stopped at the failure";
    EXPECT_EQ(disk.outstanding(), 1u);
}

TEST_F(run_loop, raises_before_any_fetch_when_the_priority_is_refused) {
    if (!ostrel::user::fault::supported()) GTEST_SKIP() << "no fault injection on this build";
    ostrel::user::fault::scoped refused(ostrel::user::fault::call::SetThreadPriority, ERROR_ACCESS_DENIED);
    adapter.deliver(1, cdb_of(6, {0x00}));
    try {
        disk.run();
        FAIL() << "run returned";
    } catch (const win::windows_error& error) {
        EXPECT_EQ(error.code().value(), ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(adapter.fetches, 0);
}

TEST_F(run_loop, serves_at_time_critical_priority) {
    adapter.fail_fetch(ERROR_DEVICE_NOT_CONNECTED, [] {
        EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_TIME_CRITICAL);
    });
    disk.run();
    EXPECT_EQ(adapter.fetches, 1);
}

}  // namespace

}  // namespace ostrel::engine::testing
