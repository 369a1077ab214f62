// The one error line that ends the program, on a stream the test reads.
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "shell/directory_error.h"
#include "shell/error_report.h"

namespace ostrel::shell::testing {

namespace {

// Every byte of narrow text reaches the wide stream as the character of the
// same value.
std::wstring widened(const std::string& narrow) {
    std::wstring wide;
    for (unsigned char c : narrow) wide.push_back(static_cast<wchar_t>(c));
    return wide;
}

struct report {
    int status;
    std::wstring line;
};

template <class Steps>
report reported(Steps steps) {
    std::wostringstream out;
    const int status = error_report::run_reported(out, steps);
    return {status, out.str()};
}

TEST(error_report, writes_nothing_when_the_steps_succeed) {
    bool ran = false;
    const report r = reported([&] { ran = true; });
    EXPECT_TRUE(ran);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.line, L"");
}

TEST(error_report, shows_the_code_and_text_of_a_windows_error) {
    const report r = reported([] { throw win::windows_error(ERROR_DEVICE_NOT_CONNECTED); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.line, L"error 1167: " + widened(win::message_for(ERROR_DEVICE_NOT_CONNECTED)) + L"\n");
}

TEST(error_report, shows_unknown_error_for_a_code_without_text) {
    EXPECT_EQ(reported([] { throw win::windows_error(0x2FFFFFFF); }).line, L"error 805306367: unknown error\n");
}

TEST(error_report, shows_codes_of_2_pow_31_and_more_unsigned) {
    EXPECT_EQ(reported([] { throw win::windows_error(0x80000000u); }).line, L"error 2147483648: unknown error\n");
    EXPECT_EQ(reported([] { throw win::windows_error(0xFFFFFFFFu); }).line, L"error 4294967295: unknown error\n");
}

TEST(error_report, shows_other_standard_exceptions_without_a_code) {
    const report r = reported([] { throw std::runtime_error("admin privileges are needed to use this program"); });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.line, L"error: admin privileges are needed to use this program\n");
}

// A standard system error that is not a windows_error meets the second
// handler, which shows no code.
TEST(error_report, shows_a_standard_system_error_without_its_code) {
    const std::system_error error(std::make_error_code(std::errc::permission_denied), "opening");
    const report r = reported([&] { throw error; });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.line, L"error: " + widened(error.what()) + L"\n");
}

TEST(error_report, shows_error_occurred_for_anything_else) {
    const report r = reported([] { throw 42; });
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.line, L"error occurred\n");
}

// Narrow messages go out byte for byte, in the code page they were made in:
// bytes of 0x80 and more are neither sign-extended nor converted.
TEST(error_report, writes_narrow_messages_byte_for_byte) {
    const std::string message = "caf\xC3\xA9 \x80\xFF";
    const report r = reported([&] { throw std::runtime_error(message); });
    EXPECT_EQ(r.line, L"error: caf\u00C3\u00A9 \u0080\u00FF\n");
}

}  // namespace

}  // namespace ostrel::shell::testing
