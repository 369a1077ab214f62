// The channel client against the real driver, with every device-control
// request it sends recorded on its way in: the records and their sizes, the
// CDB cut to what the program takes, a failed command's completion without
// data, and the exchanges that fail before they reach the device.
#include <gtest/gtest.h>

#include <functional>

#include "channel/ostrel_adapter.h"
#include "platform/user/fault_injection.h"
#include "protocol/ostrel_protocol.h"
#include "tests/channel/recording_host.h"
#include "tests/e2e/child_process.h"

namespace ostrel::channel::testing {

namespace e2e = ostrel::e2e::testing;

namespace {

namespace proto = ostrel_protocol;

constexpr std::uint8_t scsi_good = 0x00;
constexpr std::uint8_t scsi_check_condition = 0x02;
constexpr std::uint8_t srb_status_success = 0x01;
constexpr std::uint8_t srb_status_failing = 0x14;  // every failing SCSI status, CHECK CONDITION included
constexpr std::uint32_t header_size = sizeof(proto::fetched_command);
constexpr std::uint32_t completion_header_size = sizeof(proto::completion_record);

std::vector<std::uint8_t> cdb_of(std::uint8_t operation, std::size_t length) {
    std::vector<std::uint8_t> cdb(length);
    cdb[0] = operation;
    for (std::size_t i = 1; i < length; ++i) cdb[i] = static_cast<std::uint8_t>(i);
    return cdb;
}

std::uint64_t field64(const device_request& request, std::size_t offset) {
    std::uint64_t value = 0;
    std::memcpy(&value, request.input.data() + offset, sizeof value);
    return value;
}

class channel_client : public ::testing::Test {
protected:
    void SetUp() override {
        ostrel::user::fault::clear_all();
        const std::string path = host.interface_path();
        ASSERT_FALSE(path.empty());
        adapter.open(std::wstring(path.begin(), path.end()));
        adapter.attach();
    }
    void TearDown() override {
        ostrel::user::fault::clear_all();
        adapter.detach();
        adapter.close();
    }

    // The requests recorded since `from` (an earlier size of the record).
    std::vector<device_request> requests_since(std::size_t from) {
        auto all = host.requests();
        return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
    }

    e2e::temp_dir dir;
    recording_host host{dir / "dev"};
    ostrel_adapter adapter;
    std::uint64_t tag = 0, timeout = 0;
    byte_vector cdb;
    data_buffer data_out;
};

// Every exchange is one service IOCTL whose record has the size the driver
// reads; a fetch offers room for the header and 32 CDB bytes, a read_data
// exactly the data-out bytes, a complete carries data-in and sense after its
// header.
TEST_F(channel_client, SendsEachRecordWithItsSizes) {
    const std::size_t before = host.requests().size();
    const auto write = host.submit(cdb_of(0x2A, 10), std::vector<std::uint8_t>(8 * 4096, 0x5A), 0);
    adapter.fetch(tag, timeout, cdb, data_out);
    ASSERT_EQ(data_out.size(), 8u * 4096);
    EXPECT_EQ(data_out[0], 0x5A);
    EXPECT_EQ(data_out.back(), 0x5A);
    adapter.complete(tag, data_out, data_buffer{}, byte_vector{});
    ASSERT_TRUE(write->wait().has_value());

    const auto read = host.submit(cdb_of(0x28, 10), {}, 36);
    adapter.fetch(tag, timeout, cdb, data_out);
    data_buffer data_in(36, 0xA5);
    adapter.complete(tag, data_buffer{}, data_in, byte_vector{});
    ASSERT_TRUE(read->wait().has_value());

    const struct {
        const char* name;
        std::uint32_t operation;
        std::uint32_t input_length;
        std::uint32_t output_length;
    } expected[] = {
        {"fetch of the WRITE", proto::fetch, sizeof(proto::fetch_request), header_size + proto::program_max_cdb},
        {"read_data of its 32768 bytes", proto::read_data, sizeof(proto::data_request), 8 * 4096},
        {"complete of the WRITE", proto::complete, completion_header_size, 0},
        {"fetch of the READ", proto::fetch, sizeof(proto::fetch_request), header_size + proto::program_max_cdb},
        {"complete of the READ with 36 bytes", proto::complete, completion_header_size + 36, 0},
    };
    const auto sent = requests_since(before);
    ASSERT_EQ(sent.size(), std::size(expected));
    for (std::size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(sent[i].control_code, proto::service_ioctl);
        EXPECT_EQ(sent[i].operation, expected[i].operation);
        EXPECT_EQ(sent[i].input_length, expected[i].input_length);
        EXPECT_EQ(sent[i].output_length, expected[i].output_length);
    }
    EXPECT_EQ(field64(sent[0], offsetof(proto::fetch_request, max_cdb)), proto::program_max_cdb);
}

TEST_F(channel_client, AttachAndDetachSendTheirRecords) {
    adapter.detach();
    adapter.detach();  // ERROR_DEVICE_NOT_CONNECTED, swallowed
    const std::size_t before = host.requests().size();
    adapter.attach();
    adapter.detach();
    const auto sent = requests_since(before);
    ASSERT_EQ(sent.size(), 2u);
    const std::uint32_t operations[] = {proto::attach, proto::detach};
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(sent[i].operation, operations[i]);
        EXPECT_EQ(sent[i].input_length, sizeof(proto::client_request));
        EXPECT_EQ(sent[i].output_length, 0u);
    }
    adapter.attach();  // for TearDown
}

// The program takes at most 32 CDB bytes, whatever the command's length.
TEST_F(channel_client, KeepsAtMost32CdbBytes) {
    const struct {
        std::size_t length;
        std::size_t kept;
    } cases[] = {{6, 6}, {16, 16}, {32, 32}, {40, 32}};
    for (const auto& c : cases) {
        SCOPED_TRACE("a CDB of " + std::to_string(c.length) + " bytes");
        const auto sent = cdb_of(0x7F, c.length);
        const auto command = host.submit(sent, {}, 0);
        adapter.fetch(tag, timeout, cdb, data_out);
        EXPECT_EQ(cdb, byte_vector(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(c.kept)));
        EXPECT_TRUE(data_out.empty());
        adapter.complete(tag, data_out, data_buffer{}, byte_vector{});
        ASSERT_TRUE(command->wait().has_value());
    }
}

// A command that fails transfers nothing: CHECK CONDITION goes with the sense
// alone, whatever data-in the engine holds; a command that succeeds goes
// with its data-in and status GOOD.
TEST_F(channel_client, CompletesAFailedCommandWithSenseAndNoData) {
    const byte_vector sense = {0x70, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x24, 0, 0, 0, 0, 0};
    const data_buffer data_in(36, 0xA5);
    const struct {
        const char* name;
        byte_vector sense;
        std::uint8_t scsi_status;
        std::uint8_t srb_status;
        std::size_t data_in_bytes;
    } cases[] = {
        {"failed", sense, scsi_check_condition, srb_status_failing, 0},
        {"succeeded", {}, scsi_good, srb_status_success, 36},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = host.requests().size();
        const auto command = host.submit(cdb_of(0x12, 6), {}, 36);
        adapter.fetch(tag, timeout, cdb, data_out);
        adapter.complete(tag, data_out, data_in, c.sense);
        const auto outcome = command->wait();
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->scsi_status, c.scsi_status);
        EXPECT_EQ(outcome->srb_status, c.srb_status);
        EXPECT_EQ(outcome->data_in.size(), c.data_in_bytes);
        if (!c.sense.empty()) EXPECT_EQ(outcome->sense, std::vector<std::uint8_t>(c.sense.begin(), c.sense.end()));

        const auto sent = requests_since(before);
        ASSERT_EQ(sent.size(), 2u);
        const device_request& record = sent[1];
        EXPECT_EQ(record.input_length, completion_header_size + c.data_in_bytes + c.sense.size());
        EXPECT_EQ(record.input[offsetof(proto::completion_record, scsi_status)], c.scsi_status);
        EXPECT_EQ(field64(record, offsetof(proto::completion_record, data_in_length)), c.data_in_bytes);
        EXPECT_EQ(field64(record, offsetof(proto::completion_record, data_out_length)), 0u);
        EXPECT_EQ(field64(record, offsetof(proto::completion_record, sense_length)), c.sense.size());
    }
}

// Exchanges that cannot start never reach the device: after close every one
// raises ERROR_HANDLES_CLOSED, and when no event can be made every one raises
// ERROR_NO_SYSTEM_RESOURCES.
TEST_F(channel_client, ExchangesThatCannotStartNeverReachTheDevice) {
    const struct {
        const char* name;
        std::function<void(ostrel_adapter&)> exchange;
    } exchanges[] = {
        {"attach", [](ostrel_adapter& a) { a.attach(); }},
        {"detach", [](ostrel_adapter& a) { a.detach(); }},
        {"fetch", [this](ostrel_adapter& a) { a.fetch(tag, timeout, cdb, data_out); }},
        {"complete", [](ostrel_adapter& a) { a.complete(1, data_buffer{}, data_buffer{}, byte_vector{}); }},
    };
    const struct {
        const char* name;
        DWORD error;
        std::function<void(ostrel_adapter&)> prepare;
    } causes[] = {
        {"no event", ERROR_NO_SYSTEM_RESOURCES,
         [](ostrel_adapter&) { ostrel::user::fault::inject(ostrel::user::fault::call::CreateEventW, ERROR_NOT_ENOUGH_MEMORY, ostrel::user::fault::always); }},
        {"closed", ERROR_HANDLES_CLOSED, [](ostrel_adapter& a) { a.close(); }},
    };
    if (!ostrel::user::fault::supported()) GTEST_SKIP() << "no fault injection on this build";
    for (const auto& cause : causes) {
        for (const auto& exchange : exchanges) {
            SCOPED_TRACE(std::string(cause.name) + ", " + exchange.name);
            ostrel_adapter other;
            const std::string path = host.interface_path();
            other.open(std::wstring(path.begin(), path.end()));
            cause.prepare(other);
            // Any DeviceIoControl that is made fails and is counted.
            ostrel::user::fault::inject(ostrel::user::fault::call::DeviceIoControl, ERROR_GEN_FAILURE, ostrel::user::fault::always);
            const std::size_t before = host.requests().size();
            try {
                exchange.exchange(other);
                ADD_FAILURE() << "the exchange succeeded";
            } catch (const win::windows_error& error) {
                EXPECT_EQ(error.code().value(), static_cast<int>(cause.error));
            }
            EXPECT_EQ(ostrel::user::fault::fired(ostrel::user::fault::call::DeviceIoControl), 0u);
            EXPECT_EQ(host.requests().size(), before);
            ostrel::user::fault::clear_all();
        }
    }
}

}  // namespace

}  // namespace ostrel::channel::testing
