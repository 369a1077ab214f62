// The drain at the end of serving: it waits for outstanding requests, shows
// their number, and closes the image exactly once.
#include <gtest/gtest.h>

#include <regex>

#include "platform/user/fault_injection.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/leak_scope.h"

namespace ostrel::engine::testing {

namespace {

class drain : public engine_fixture {
protected:
    void SetUp() override { open_image(); }
};

// The read is still outstanding when the driver lets the program go; it
// completes in the drain's sleeps, its complete finds the driver gone.
TEST_F(drain, waits_for_a_read_outstanding_when_serving_ended) {
    adapter.deliver(1, cdb10(op_read10, 0, 16));
    adapter.complete_errors[1] = ERROR_DEVICE_NOT_CONNECTED;
    disk.run();
    EXPECT_EQ(disk.outstanding(), 1u);

    captured_console console;
    disk.close();
    EXPECT_EQ(disk.outstanding(), 0u);
    ASSERT_NE(adapter.find(1), nullptr);
    EXPECT_FALSE(adapter.find(1)->inside_fetch);
    EXPECT_TRUE(std::regex_match(console.text(), std::wregex(L"(\\[1\\])+"))) << "marks: " << console.text().c_str();
}

TEST_F(drain, shows_the_outstanding_count_before_every_sleep) {
    adapter.deliver(1, cdb10(op_read10, 0, 1));
    adapter.deliver(2, cdb10(op_read10, 100, 8));
    adapter.deliver(3, cdb16(op_read16, 200, 32));
    disk.run();
    ASSERT_EQ(disk.outstanding(), 3u);

    captured_console console;
    disk.close();
    EXPECT_EQ(adapter.completions.size(), 3u);
    // For instance [3][3][2][1]: never rising, never 0, no separator.
    EXPECT_TRUE(std::regex_match(console.text(), std::wregex(L"(\\[3\\])+(\\[2\\])*(\\[1\\])*")))
        << "marks: " << std::string(console.text().begin(), console.text().end());
}

TEST_F(drain, prints_nothing_when_nothing_is_outstanding) {
    adapter.deliver(1, cdb_of(6, {0x00}));
    disk.run();
    captured_console console;
    disk.close();
    EXPECT_EQ(console.text(), L"");
}

TEST_F(drain, ends_with_an_error_raised_by_a_complete_in_its_sleep) {
    adapter.deliver(1, cdb10(op_read10, 0, 1));
    adapter.complete_errors[1] = ERROR_NO_SYSTEM_RESOURCES;
    leak_scope unfreed_request;
    disk.run();
    captured_console console;
    try {
        disk.close();
        FAIL() << "close returned";
    } catch (const win::windows_error& error) {
        EXPECT_EQ(error.code().value(), ERROR_NO_SYSTEM_RESOURCES);
    }
    EXPECT_EQ(disk.outstanding(), 1u);
}

// A failed close is reported once, and the handle is forgotten: destroying
// the engine afterwards closes nothing.
TEST(drain_close, raises_a_failed_close_and_never_closes_again) {
    if (!ostrel::user::fault::supported()) GTEST_SKIP() << "no fault injection on this build";
    temporary_directory directory;
    scripted_adapter adapter;
    {
        vdisk disk(adapter);
        disk.open((directory.path() / "vdisk.dat").wstring());
        disk.run();
        {
            ostrel::user::fault::scoped failing(ostrel::user::fault::call::CloseHandle, ERROR_INVALID_HANDLE);
            try {
                disk.close();
                FAIL() << "close returned";
            } catch (const win::windows_error& error) {
                EXPECT_EQ(error.code().value(), ERROR_INVALID_HANDLE);
            }
            EXPECT_EQ(ostrel::user::fault::fired(ostrel::user::fault::call::CloseHandle), 1u);
        }
        ostrel::user::fault::inject(ostrel::user::fault::call::CloseHandle, ERROR_INVALID_HANDLE, ostrel::user::fault::always);
    }
    EXPECT_EQ(ostrel::user::fault::fired(ostrel::user::fault::call::CloseHandle), 0u) << "the engine closed its image again";
    ostrel::user::fault::clear(ostrel::user::fault::call::CloseHandle);
}

}  // namespace

}  // namespace ostrel::engine::testing
