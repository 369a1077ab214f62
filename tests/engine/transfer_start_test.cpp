// A read or write that cannot be started is completed as failed and uncounted,
// and serving ends with the reason it could not start.
#include <gtest/gtest.h>

#include "platform/user/fault_injection.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/leak_scope.h"

namespace ostrel::engine::testing {

namespace {

const bytes medium_error = hex("70 00 03 00 00 00 00 0A 00 00 00 00 00 00 00 00 00 00");

struct start_case {
    const char* name;
    ostrel::user::fault::call call;
    byte_vector cdb;
    bytes data_out;
    DWORD error;
    bool serving_ends_normally;
};

const start_case start_cases[] = {
    {"read_refused", ostrel::user::fault::call::ReadFileEx, cdb10(op_read10, 1, 1), {}, ERROR_NO_SYSTEM_RESOURCES, false},
    {"write_refused", ostrel::user::fault::call::WriteFileEx, cdb10(op_write10, 1, 1), bytes(4096, 7), ERROR_INVALID_USER_BUFFER,
     false},
    // The start failing because the driver let us go ends serving normally;
    // the drain must then not wait for the request.
    {"read_refused_driver_gone", ostrel::user::fault::call::ReadFileEx, cdb16(op_read16, 1, 1), {}, ERROR_DEVICE_NOT_CONNECTED,
     true},
    {"write_refused_driver_gone", ostrel::user::fault::call::WriteFileEx, cdb32(sa_write32, 1, 1), bytes(4096, 7),
     ERROR_DEVICE_NOT_CONNECTED, true},
};

class refused_start : public engine_fixture, public ::testing::WithParamInterface<start_case> {};

TEST_P(refused_start, completes_the_request_and_ends_serving_with_the_start_error) {
    if (!ostrel::user::fault::supported()) GTEST_SKIP() << "no fault injection on this build";
    const start_case& c = GetParam();
    open_image();
    adapter.deliver(1, cdb_of(6, {0x00}));
    adapter.deliver(2, c.cdb, c.data_out);
    adapter.deliver(3, cdb_of(6, {0x00}));  // never fetched: serving has ended
    {
        ostrel::user::fault::scoped refused(c.call, c.error);
        if (c.serving_ends_normally) {
            EXPECT_NO_THROW(disk.run());
        } else {
            try {
                disk.run();
                FAIL() << "run returned";
            } catch (const win::windows_error& error) {
                EXPECT_EQ(error.code().value(), static_cast<int>(c.error));
            }
        }
    }
    EXPECT_EQ(adapter.fetches, 2);
    ASSERT_EQ(adapter.completions.size(), 2u);
    EXPECT_EQ(completion_of(2).sense, medium_error);
    EXPECT_EQ(completion_of(2).pending, 1u);
    EXPECT_EQ(disk.outstanding(), 0u);

    captured_console console;
    disk.close();
    EXPECT_EQ(console.text(), L"") << "the drain waited for the refused request";
}

INSTANTIATE_TEST_SUITE_P(engine, refused_start, ::testing::ValuesIn(start_cases),
                         [](const auto& info) { return std::string(info.param.name); });

struct failed_completion_case {
    const char* name;
    DWORD start_error;
    DWORD reported;
};

class refused_start_failing_complete : public engine_fixture,
                                       public ::testing::WithParamInterface<failed_completion_case> {};

// Completing the refused request fails too, so it stays counted: serving must
// not end normally, or the drain would wait for it for ever.
TEST_P(refused_start_failing_complete, never_ends_serving_normally) {
    if (!ostrel::user::fault::supported()) GTEST_SKIP() << "no fault injection on this build";
    open_image();
    adapter.deliver(1, cdb10(op_read10, 1, 1));
    adapter.complete_errors[1] = ERROR_NO_SYSTEM_RESOURCES;
    leak_scope unfreed_request;
    ostrel::user::fault::scoped refused(ostrel::user::fault::call::ReadFileEx, GetParam().start_error);
    try {
        disk.run();
        FAIL() << "run returned";
    } catch (const win::windows_error& error) {
        EXPECT_EQ(error.code().value(), static_cast<int>(GetParam().reported));
    }
    EXPECT_EQ(disk.outstanding(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    engine, refused_start_failing_complete,
    ::testing::Values(failed_completion_case{"start_error_first", ERROR_INVALID_USER_BUFFER, ERROR_INVALID_USER_BUFFER},
                      failed_completion_case{"driver_gone_at_start", ERROR_DEVICE_NOT_CONNECTED,
                                             ERROR_NO_SYSTEM_RESOURCES}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace ostrel::engine::testing
