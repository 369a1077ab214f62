// win::windows_error and the message texts it shows.
#include <gtest/gtest.h>

#include <string>

#include "platform/user/fault_injection.h"
#include "shell/win.h"

namespace ostrel::shell::testing {

namespace {

struct text_case {
    const char* name;
    std::string system_text;
    std::string shown;
};

const text_case text_cases[] = {
    {"full_stop_and_line_break", "The device is not connected.\r\n", "The device is not connected."},
    {"mixed_trailing_white_space", std::string("Access is denied. \t\r\n\0\0", 24), "Access is denied."},
    {"inner_white_space_kept", "two  words\tand\r\nlines\n", "two  words\tand\r\nlines"},
    {"leading_white_space_kept", "  indented", "  indented"},
    {"nothing_to_trim", "plain", "plain"},
    {"only_white_space", std::string(" \t\r\n\0", 5), "unknown error"},
    {"empty", "", "unknown error"},
};

class system_message_text : public ::testing::TestWithParam<text_case> {};

TEST_P(system_message_text, loses_trailing_white_space) {
    EXPECT_EQ(win::shown_message(GetParam().system_text), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(shell, system_message_text, ::testing::ValuesIn(text_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(windows_error, carries_the_win32_code_and_the_system_text) {
    const win::windows_error error(ERROR_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(error.code().value(), 1167);
    EXPECT_EQ(&error.code().category(), &win::win32_category());
    EXPECT_STREQ(error.code().category().name(), "system");
    EXPECT_EQ(error.what(), win::message_for(ERROR_DEVICE_NOT_CONNECTED));
    EXPECT_EQ(error.code().message(), error.what());
    EXPECT_NE(std::string(error.what()), "unknown error") << "the platform has a text for 1167";
}

TEST(windows_error, says_unknown_error_for_a_code_without_text) {
    EXPECT_STREQ(win::windows_error(0x2FFFFFFF).what(), "unknown error");
    EXPECT_STREQ(win::windows_error(0xC0000001u).what(), "unknown error");
}

TEST(windows_error, says_unknown_error_when_the_system_has_no_text) {
    if (!ostrel::user::fault::supported()) GTEST_SKIP() << "no fault injection on this build";
    ostrel::user::fault::scoped no_text(ostrel::user::fault::call::FormatMessageA, ERROR_MR_MID_NOT_FOUND);
    EXPECT_STREQ(win::windows_error(ERROR_ACCESS_DENIED).what(), "unknown error");
}

TEST(windows_error, is_a_standard_system_error) {
    try {
        throw win::windows_error(ERROR_ACCESS_DENIED);
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::error_code(ERROR_ACCESS_DENIED, win::win32_category()));
    }
}

}  // namespace

}  // namespace ostrel::shell::testing
