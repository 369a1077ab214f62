// Service requests and file objects: METHOD_BUFFERED as the I/O manager does
// it, HwProcessServiceRequest at PASSIVE_LEVEL, completion through
// StorPortCompleteServiceIrp now or later, and IRP_MJ_CLEANUP / IRP_MJ_CLOSE
// through the driver's hooked MajorFunction when a file is closed.
#include <algorithm>
#include <functional>
#include <thread>

#include "tests/platform/port/port_fixture.h"

namespace ostrel::platform::testing {
namespace {

using test_miniport::record;
using test_miniport::settings;

class service_requests : public port_fixture {
protected:
    void SetUp() override {
        port_fixture::SetUp();
        start();
        ASSERT_EQ(host->open(adapter, file), STATUS_SUCCESS);
    }
    test_miniport::service_record last_service() {
        std::lock_guard lock(record().mutex);
        return record().services.back();
    }
    ostrel::port::file_id file = 0;
};

struct buffered_case {
    const char* name;
    size_t input, output;
    ULONG_PTR information;
};

class buffered : public service_requests, public ::testing::WithParamInterface<buffered_case> {};

TEST_P(buffered, input_goes_in_and_information_bytes_come_back) {
    std::vector<uint8_t> input(GetParam().input);
    for (size_t i = 0; i < input.size(); ++i) input[i] = static_cast<uint8_t>(0x10 + i);
    auto result = host->ioctl(file, test_miniport::echo_ioctl, input, static_cast<ULONG>(GetParam().output));
    auto seen = last_service();
    EXPECT_EQ(seen.irql, PASSIVE_LEVEL);
    EXPECT_EQ(seen.code, test_miniport::echo_ioctl);
    EXPECT_EQ(seen.input_length, GetParam().input);
    EXPECT_EQ(seen.output_length, GetParam().output);
    EXPECT_EQ(seen.input, input);
    EXPECT_EQ(seen.file, host->file_object(file));
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, GetParam().information);
    ASSERT_EQ(result.output.size(), GetParam().information);
    for (size_t i = 0; i < result.output.size(); ++i) EXPECT_EQ(result.output[i], static_cast<uint8_t>(~input[i]));
}

INSTANTIATE_TEST_SUITE_P(sizes, buffered,
                         ::testing::Values(buffered_case{"output_smaller", 10, 4, 4}, buffered_case{"output_larger", 3, 8, 3},
                                         buffered_case{"no_output", 8, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(service_requests, a_pended_request_completes_later_from_another_thread) {
    std::vector<uint8_t> input = {test_miniport::service_pend, 0, 0, 0, 0, 0, 0, 0};
    auto ticket = host->submit_ioctl(file, test_miniport::echo_ioctl, input, 16);
    EXPECT_FALSE(ticket.peek());
    std::thread completer([&] { test_miniport::complete_pended(extension(), STATUS_DEVICE_NOT_CONNECTED); });
    const auto& result = ticket.wait();
    completer.join();
    EXPECT_EQ(result.status, STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_TRUE(result.output.empty());
}

TEST_F(service_requests, other_codes_never_reach_the_miniport) {
    constexpr ULONG other = CTL_CODE(FILE_DEVICE_CONTROLLER, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
    auto result = host->ioctl(file, other, std::vector<uint8_t>(8), 8);
    EXPECT_EQ(result.status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(record().services.empty());
}

TEST_F(service_requests, closing_sends_cleanup_through_the_hook_then_close) {
    PFILE_OBJECT object = host->file_object(file);
    std::vector<uint8_t> input = {test_miniport::service_pend, 0, 0, 0, 0, 0, 0, 0};
    auto pended = host->submit_ioctl(file, test_miniport::echo_ioctl, input, 16);
    host->close(file);
    {
        std::lock_guard lock(record().mutex);
        ASSERT_EQ(record().cleanups.size(), 1u);
        EXPECT_EQ(record().cleanups[0], object);
        // The hook's own IRP from IoBuildDeviceIoControlRequest named the closing file.
        ASSERT_EQ(record().services.size(), 2u);
        EXPECT_EQ(record().services[1].input[0], test_miniport::service_cancel);
        EXPECT_EQ(record().services[1].file, object);
    }
    ASSERT_TRUE(pended.peek());
    EXPECT_EQ(pended.wait().status, STATUS_CANCELLED);
    EXPECT_THROW(host->file_object(file), std::invalid_argument);
}

TEST_F(service_requests, two_files_are_two_file_objects) {
    ostrel::port::file_id second = 0;
    ASSERT_EQ(host->open(adapter, second), STATUS_SUCCESS);
    EXPECT_NE(host->file_object(second), host->file_object(file));
    host->ioctl(second, test_miniport::echo_ioctl, std::vector<uint8_t>(8), 0);
    EXPECT_EQ(last_service().file, host->file_object(second));
    host->close(second);
}

TEST_F(service_requests, a_file_outlives_its_removed_adapter_and_fails_its_requests) {
    host->remove_adapter(adapter);
    auto result = host->ioctl(file, test_miniport::echo_ioctl, std::vector<uint8_t>(8), 8);
    EXPECT_EQ(result.status, STATUS_NO_SUCH_DEVICE);
    host->close(file);  // cleanup and close still reach the driver's hook
    EXPECT_EQ(record().cleanups.size(), 1u);
    ostrel::port::file_id another = 0;
    EXPECT_THROW(host->open(adapter, another), std::invalid_argument);
}

TEST_F(service_requests, requests_from_many_threads_all_complete) {
    constexpr int threads_count = 4, per_thread = 50;
    std::atomic<int> right{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < threads_count; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                std::vector<uint8_t> input = {static_cast<uint8_t>(t), static_cast<uint8_t>(i), 1, 2};
                auto result = host->ioctl(file, test_miniport::echo_ioctl, input, 2);
                if (result.status == STATUS_SUCCESS && result.output == std::vector<uint8_t>{uint8_t(~t), uint8_t(~i)})
                    right.fetch_add(1);
            }
        });
    for (auto& t : senders) t.join();
    EXPECT_EQ(right.load(), threads_count * per_thread);
}

// A miniport that reports more output than it wrote hands the caller what
// the system buffer held: the I/O manager copies the input in and leaves the
// rest alone, which here would be another request's bytes. Whichever way
// the input is handed over, the bytes past it come back zero, also right
// after a large request of other bytes has freed its buffer.
TEST_F(service_requests, output_the_miniport_did_not_write_comes_back_zero) {
    constexpr size_t earlier_size = 256 * 1024;
    constexpr ULONG output = 64 * 1024;
    const std::vector<uint8_t> input = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    using submit = std::function<ostrel::port::service_ticket(ostrel::port::port_host&, ostrel::port::file_id)>;
    const struct {
        const char* name;
        submit send;
    } ways[] = {
        {"one span", [&](auto& port, auto f) { return port.submit_ioctl(f, test_miniport::echo_ioctl, input, output); }},
        {"a buffer given away",
         [&](auto& port, auto f) {
             return port.submit_ioctl(f, test_miniport::echo_ioctl, std::vector<uint8_t>(input), output);
         }},
        {"a writer",
         [&](auto& port, auto f) {
             return port.submit_ioctl(
                 f, test_miniport::echo_ioctl, static_cast<ULONG>(input.size()),
                 [&](std::span<uint8_t> into) { std::copy(input.begin(), input.end(), into.begin()); }, output);
         }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        settings().service_information = ~ULONG_PTR(0);
        host->ioctl(file, test_miniport::echo_ioctl, std::vector<uint8_t>(earlier_size, 0xA5), earlier_size);
        settings().service_information = output;
        const auto ticket = way.send(*host, file);
        const auto& result = ticket.wait();
        ASSERT_EQ(result.status, STATUS_SUCCESS);
        ASSERT_EQ(result.output.size(), output);
        for (size_t i = 0; i < input.size(); ++i) EXPECT_EQ(result.output[i], static_cast<uint8_t>(~input[i]));
        EXPECT_EQ(std::count(result.output.begin() + static_cast<std::ptrdiff_t>(input.size()), result.output.end(), 0),
                  static_cast<std::ptrdiff_t>(output - input.size()))
            << "stale bytes past the input";
    }
}

struct service_fault {
    const char* name;
    std::vector<uint8_t> input;
    ULONG_PTR information;
    ULONG output;
    const char* message;
};

class service_faults : public service_requests, public ::testing::WithParamInterface<service_fault> {};

TEST_P(service_faults, are_bug_checks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    settings().service_information = GetParam().information;
    EXPECT_DEATH(host->ioctl(file, test_miniport::echo_ioctl, GetParam().input, GetParam().output), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    each, service_faults,
    ::testing::Values(service_fault{"information_beyond_the_output", std::vector<uint8_t>(10), 9, 4,
                                  "more bytes of output than its output buffer holds"},
                    service_fault{"completed_twice", {test_miniport::service_complete_twice, 0, 0, 0}, ~ULONG_PTR(0), 4,
                                  "completing a service request that the port did not hand to the miniport, or that "
                                  "was already completed"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrel::platform::testing
