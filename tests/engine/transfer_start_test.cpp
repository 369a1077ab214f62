// A read or write that cannot be started is completed as failed and uncounted,
// and serving ends with the reason it could not start.
#include <gtest/gtest.h>

#include "platform/user/fault_injection.h"
#include "tests/engine/engine_fixture.h"

namespace {

const bytes medium_error = hex("70 00 03 00 00 00 00 0A 00 00 00 00 00 00 00 00 00 00");

struct start_case {
    const char* name;
    fault::call call;
    byte_vector cdb;
    bytes data_out;
    DWORD error;
    bool serving_ends_normally;
};

const start_case start_cases[] = {
    {"read_refused", fault::call::ReadFileEx, cdb10(op_read10, 1, 1), {}, ERROR_NO_SYSTEM_RESOURCES, false},
    {"write_refused", fault::call::WriteFileEx, cdb10(op_write10, 1, 1), bytes(4096, 7), ERROR_INVALID_USER_BUFFER,
     false},
    // The start failing because the driver let us go ends serving normally;
    // the drain must then not wait for the request.
    {"read_refused_driver_gone", fault::call::ReadFileEx, cdb16(op_read16, 1, 1), {}, ERROR_DEVICE_NOT_CONNECTED,
     true},
    {"write_refused_driver_gone", fault::call::WriteFileEx, cdb32(sa_write32, 1, 1), bytes(4096, 7),
     ERROR_DEVICE_NOT_CONNECTED, true},
};

class refused_start : public engine_fixture, public ::testing::WithParamInterface<start_case> {};

TEST_P(refused_start, completes_the_request_and_ends_serving_with_the_start_error) {
    if (!fault::supported()) GTEST_SKIP() << "no fault injection on this build";
    const start_case& c = GetParam();
    open_image();
    adapter.deliver(1, cdb_of(6, {0x00}));
    adapter.deliver(2, c.cdb, c.data_out);
    adapter.deliver(3, cdb_of(6, {0x00}));  // never fetched: serving has ended
    {
        fault::scoped refused(c.call, c.error);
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

}  // namespace
