// The file-system error of the data folder's creation: its exact message on
// every build, and how the error report shows it.
#include <gtest/gtest.h>

#include <sstream>

#include "shell/directory_error.h"
#include "shell/error_report.h"

namespace ostrel::shell::testing {

namespace {

TEST(create_directory_error, names_the_operation_the_system_text_and_the_folder) {
    const win::create_directory_error error(L"/home/u/.local/share/ostrel", ERROR_ALREADY_EXISTS);
    EXPECT_EQ(std::string(error.what()),
              "create_directory: " + win::message_for(ERROR_ALREADY_EXISTS) + ": \"/home/u/.local/share/ostrel\"");
    EXPECT_EQ(error.code(), std::error_code(ERROR_ALREADY_EXISTS, win::win32_category()));
    EXPECT_EQ(error.path1(), std::filesystem::path("/home/u/.local/share/ostrel"));
}

TEST(create_directory_error, is_a_standard_file_system_error) {
    try {
        throw win::create_directory_error(L"C:\\Users\\u\\AppData\\Roaming\\ostrel", ERROR_ACCESS_DENIED);
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_EQ(std::string(error.what()), "create_directory: " + win::message_for(ERROR_ACCESS_DENIED) +
                                                 ": \"C:\\Users\\u\\AppData\\Roaming\\ostrel\"");
    }
}

TEST(create_directory_error, survives_being_copied) {
    const win::create_directory_error original(L"/x", ERROR_PATH_NOT_FOUND);
    const win::create_directory_error copy = original;
    EXPECT_STREQ(copy.what(), original.what());
}

// The folder is converted to the ANSI code page (UTF-8 on Linux), and the
// report writes those bytes back unchanged.
TEST(create_directory_error, reaches_the_report_byte_for_byte) {
    const std::wstring folder = L"/home/j\u00FCrgen/.local/share/ostrel";
#if defined(_WIN32)
    if (GetACP() != 1252) GTEST_SKIP() << "the expected bytes are those of code page 1252";
    const std::string narrow_folder = "/home/j\xFCrgen/.local/share/ostrel";
#else
    const std::string narrow_folder = "/home/j\xC3\xBCrgen/.local/share/ostrel";
#endif
    std::wostringstream out;
    const int status = error_report::run_reported(out, [&] { throw win::create_directory_error(folder, 183); });
    EXPECT_EQ(status, 1);

    std::wstring expected = L"error: ";
    const std::string message = "create_directory: " + win::message_for(183) + ": \"" + narrow_folder + "\"\n";
    for (unsigned char c : message) expected.push_back(static_cast<wchar_t>(c));
    EXPECT_EQ(out.str(), expected);
}

// On Linux a byte that is not UTF-8 travels as U+DC00 plus the byte; the
// conversion gives the byte back, so the message names the folder as it is.
TEST(create_directory_error, gives_back_bytes_that_are_not_utf8) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows names have no bytes that are not text";
#endif
    std::wstring folder = L"/srv/x";
    folder.push_back(static_cast<wchar_t>(0xDC00 + 0xE9));
    folder += L"/ostrel";
    const win::create_directory_error error(folder, ERROR_ACCESS_DENIED);
    EXPECT_EQ(std::string(error.what()),
              "create_directory: " + win::message_for(ERROR_ACCESS_DENIED) + ": \"/srv/x\xE9/ostrel\"");
}

}  // namespace

}  // namespace ostrel::shell::testing
