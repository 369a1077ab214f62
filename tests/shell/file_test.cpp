// win::file_t: the destructor closes unchecked, close() raises, and a handle
// is never closed twice.
#include <gtest/gtest.h>

#include "platform/user/fault_injection.h"
#include "shell/win.h"

namespace ostrel::shell::testing {

namespace {

HANDLE new_event() {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_NE(event, nullptr);
    return event;
}

class file_handle : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ostrel::user::fault::supported()) GTEST_SKIP() << "no fault injection on this build";
    }
    void TearDown() override { ostrel::user::fault::clear(ostrel::user::fault::call::CloseHandle); }

    // From now on every CloseHandle fails; fired() counts them.
    static void count_closes() { ostrel::user::fault::inject(ostrel::user::fault::call::CloseHandle, ERROR_INVALID_HANDLE, ostrel::user::fault::always); }
    static unsigned closes() { return ostrel::user::fault::fired(ostrel::user::fault::call::CloseHandle); }
};

TEST_F(file_handle, destructor_closes_and_ignores_a_failure) {
    count_closes();
    EXPECT_NO_THROW({
        win::file_t file;
        file.handle = new_event();
    });
    EXPECT_EQ(closes(), 1u);
}

TEST_F(file_handle, destructor_of_an_empty_owner_closes_nothing) {
    count_closes();
    { win::file_t file; }
    EXPECT_EQ(closes(), 0u);
}

TEST_F(file_handle, close_forgets_the_handle_and_raises_the_failure) {
    win::file_t* file = new win::file_t;
    file->handle = new_event();
    count_closes();
    try {
        file->close();
        FAIL() << "close returned";
    } catch (const win::windows_error& error) {
        EXPECT_EQ(error.code().value(), ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(file->handle, INVALID_HANDLE_VALUE);
    delete file;
    EXPECT_EQ(closes(), 1u) << "closed again by the destructor";
}

TEST(file_close, succeeds_once_and_leaves_nothing_for_the_destructor) {
    win::file_t file;
    file.handle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(file.handle, nullptr);
    EXPECT_NO_THROW(file.close());
    EXPECT_EQ(file.handle, INVALID_HANDLE_VALUE);
}

}  // namespace

}  // namespace ostrel::shell::testing
