// The device transport on its own: the test plays the serving program with
// the Win32 calls kelvad makes (CreateFileW, overlapped DeviceIoControl,
// GetOverlappedResultEx), against the real driver in a host of its own
// process; and plays a broken client and an unadmitted one over the raw
// socket and rings.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include "platform/transport/device_frames.h"
#include "platform/user/fault_injection.h"
#include "platform/user/win32.h"
#include "protocol/ostrel_protocol.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/device_exchange.h"
#include "tests/e2e/raw_ring_client.h"
#include "tests/e2e/served_host_test.h"

namespace ostrel::platform::testing {
namespace {

// Written in the terms of the e2e fixtures they run on.
using namespace ostrel::e2e::testing;

class transport : public served_host_test {
protected:
    void SetUp() override {
        ostrel::user::fault::clear_all();
        served_host_test::SetUp();
    }
    void TearDown() override { ostrel::user::fault::clear_all(); }
};

TEST_F(transport, ManyRequestsFromTwoThreadsAreInFlightAtOnceAndCompleteInAnyOrder) {
    device_handle device(path);
    ASSERT_EQ(device.attach(), ERROR_SUCCESS);

    constexpr unsigned per_thread = 16;
    std::atomic<unsigned> issued{0};
    std::vector<std::uint8_t> received[2];
    std::vector<std::uint64_t> tags[2];
    auto program_thread = [&](unsigned self) {
        std::vector<std::unique_ptr<exchange>> fetches;
        for (unsigned i = 0; i < per_thread; ++i) {
            fetches.push_back(std::make_unique<exchange>(fetch_record(), fetch_output));
            EXPECT_EQ(fetches.back()->start(device.get()), ERROR_IO_PENDING);
        }
        // Issued last, answered first: its tag was never issued.
        exchange stray(data_record(0xDEAD0000 + self), 16);
        EXPECT_EQ(stray.run(device.get()), ERROR_NOT_FOUND);
        for (auto& fetch : fetches) EXPECT_FALSE(fetch->completed()) << "a fetch ended without a command";
        issued.fetch_add(1);
        // Waited for newest first: each completes whenever its command comes.
        for (auto fetch = fetches.rbegin(); fetch != fetches.rend(); ++fetch) {
            ASSERT_EQ((*fetch)->finish(device.get()), ERROR_SUCCESS);
            EXPECT_EQ((*fetch)->bytes(), sizeof(proto::fetched_command) + 6);
            received[self].push_back((*fetch)->fetched_cdb().back());
            tags[self].push_back((*fetch)->fetched().tag);
        }
        for (std::uint64_t tag : tags[self]) EXPECT_EQ(exchange(good_completion(tag), 0).run(device.get()), ERROR_SUCCESS);
    };
    std::thread first(program_thread, 0), second(program_thread, 1);
    // Every fetch is pending at the driver before the first command comes.
    while (issued.load() < 2) std::this_thread::yield();

    std::vector<std::unique_ptr<command_in_flight>> commands;
    for (unsigned i = 0; i < 2 * per_thread; ++i)
        commands.push_back(host->submit(0, {0, numbered_command(static_cast<std::uint8_t>(i)), {}, 0}));
    first.join();
    second.join();

    std::set<std::uint8_t> all(received[0].begin(), received[0].end());
    all.insert(received[1].begin(), received[1].end());
    EXPECT_EQ(all.size(), 2 * per_thread) << "each command reached exactly one fetch";
    for (auto& command : commands) {
        auto outcome = command->wait();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->srb_status, srb_status_success);
    }
}

void CALLBACK note_read(DWORD error, DWORD, LPOVERLAPPED overlapped) {
    *static_cast<DWORD*>(overlapped->hEvent) = error == ERROR_SUCCESS ? 1 : 2;
}

TEST_F(transport, AnAlertableWaitForAReplyRunsTheThreadsFileCompletions) {
    device_handle device(path);
    ASSERT_EQ(device.attach(), ERROR_SUCCESS);
    exchange fetch(fetch_record(), fetch_output);
    ASSERT_EQ(fetch.start(device.get()), ERROR_IO_PENDING);

    const std::string file = dir / "data";
    std::ofstream(file) << std::string(4096, 'x');
    std::wstring wide(file.begin(), file.end());
    HANDLE data = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(data, INVALID_HANDLE_VALUE);
    std::vector<char> buffer(4096);
    DWORD routine_ran = 0;
    OVERLAPPED read{};
    read.hEvent = &routine_ran;  // ReadFileEx leaves hEvent to the caller
    ASSERT_TRUE(ReadFileEx(data, buffer.data(), 4096, &read, note_read));

    DWORD returned = 0;
    EXPECT_FALSE(GetOverlappedResultEx(device.get(), &fetch.overlapped(), &returned, INFINITE, TRUE));
    EXPECT_EQ(GetLastError(), WAIT_IO_COMPLETION);
    EXPECT_EQ(routine_ran, 1u);
    EXPECT_FALSE(fetch.completed()) << "no command has been sent yet";

    auto command = host->submit(0, {0, numbered_command(7), {}, 0});
    ASSERT_EQ(fetch.finish(device.get()), ERROR_SUCCESS);
    EXPECT_EQ(fetch.fetched_cdb().back(), 7);
    EXPECT_EQ(exchange(good_completion(fetch.fetched().tag), 0).run(device.get()), ERROR_SUCCESS);
    EXPECT_EQ(command->wait()->srb_status, srb_status_success);
    CloseHandle(data);
}

void CALLBACK count_write(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
    auto* ran = static_cast<std::atomic<unsigned>*>(overlapped->hEvent);
    ran->fetch_add(error == ERROR_SUCCESS && bytes == 4096 ? 1 : 1000);
}

// A request that has to wake a sleeping host takes the file transfers the
// thread queued into the kernel with it, in the thread's ring when it has
// one; the transfer's routine still runs once, only in an alertable wait.
TEST_F(transport, ARequestThatWakesTheHostStartsTheTransfersTheThreadQueued) {
    enum class io_path { ring, fallback };
    for (io_path path_under_test : {io_path::ring, io_path::fallback}) {
        SCOPED_TRACE(path_under_test == io_path::ring ? "ring" : "fallback");
        const std::string file = dir / "queued";
        std::ofstream(file) << std::string(2 * 4096, '.');
        // A thread of its own: a thread's ring is made at its first transfer.
        std::thread([&] {
            if (path_under_test == io_path::fallback) ostrel::user::fault::inject(ostrel::user::fault::call::IoRing, 0, ostrel::user::fault::always);
            device_handle device(path);
            ASSERT_EQ(device.attach(), ERROR_SUCCESS);
            std::wstring wide(file.begin(), file.end());
            HANDLE data = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
            ASSERT_NE(data, INVALID_HANDLE_VALUE);
            std::vector<char> first(4096, 'a'), second(4096, 'b');
            std::atomic<unsigned> first_ran{0}, second_ran{0};
            OVERLAPPED first_write{};
            first_write.hEvent = &first_ran;
            ASSERT_TRUE(WriteFileEx(data, first.data(), 4096, &first_write, count_write));
            while (first_ran.load() == 0) SleepEx(INFINITE, TRUE);
            ostrel::user::fault::clear(ostrel::user::fault::call::IoRing);

            // Long enough for the host's end to have stopped polling and gone to sleep.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            OVERLAPPED second_write{};
            second_write.hEvent = &second_ran;
            second_write.Offset = 4096;
            ASSERT_TRUE(WriteFileEx(data, second.data(), 4096, &second_write, count_write));
            exchange fetch(fetch_record(), fetch_output);
            ASSERT_EQ(fetch.start(device.get()), ERROR_IO_PENDING);

            // This thread waits for nothing meanwhile: only the request took the write to the kernel.
            const auto both_written = [&] {
                std::ifstream in(file);
                return std::string(std::istreambuf_iterator<char>(in), {}) ==
                       std::string(4096, 'a') + std::string(4096, 'b');
            };
            const auto until = std::chrono::steady_clock::now() + hang_limit;
            while (!both_written() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_TRUE(both_written()) << "the write stayed queued behind the request";
            EXPECT_EQ(second_ran.load(), 0u) << "a routine ran outside an alertable wait";

            auto command = host->submit(0, {0, numbered_command(9), {}, 0});
            ASSERT_EQ(fetch.finish(device.get()), ERROR_SUCCESS);
            EXPECT_EQ(fetch.fetched_cdb().back(), 9);
            // The reply may have won over the routine in that wait; this one runs it at the latest.
            if (second_ran.load() == 0)
                SleepEx(static_cast<DWORD>(std::chrono::milliseconds(hang_limit).count()), TRUE);
            EXPECT_EQ(second_ran.load(), 1u) << "the routine ran once, with its count";
            EXPECT_EQ(exchange(good_completion(fetch.fetched().tag), 0).run(device.get()), ERROR_SUCCESS);
            EXPECT_EQ(command->wait()->srb_status, srb_status_success);
            EXPECT_EQ(second_ran.load(), 1u);
            CloseHandle(data);
        }).join();
    }
}

// The driver's answers, as RtlNtStatusToDosError turns them into what the
// program sees.
TEST_F(transport, TheDriversStatusesReachTheProgramAsWin32Errors) {
    struct row {
        const char* name;
        DWORD access;
        unsigned others_attached;  // handles attached before this one
        bool attach_first;
        std::vector<std::uint8_t> input;
        DWORD output_length;
        DWORD error;
    } rows[] = {
        {"a second attach", GENERIC_READ | GENERIC_WRITE, 0, true, client_record(proto::attach), 0,
         ERROR_DEVICE_ALREADY_ATTACHED},
        {"detach without attach", GENERIC_READ | GENERIC_WRITE, 0, false, client_record(proto::detach), 0,
         ERROR_DEVICE_NOT_CONNECTED},
        {"input under 8 bytes", GENERIC_READ | GENERIC_WRITE, 0, true, {0x44, 0x26, 0x04, 0x00}, 0,
         ERROR_INSUFFICIENT_BUFFER},
        {"an unknown operation", GENERIC_READ | GENERIC_WRITE, 0, true, client_record(proto::service_op(0x00079999)),
         0, ERROR_INVALID_FUNCTION},
        {"a tag never issued", GENERIC_READ | GENERIC_WRITE, 0, true, data_record(42), 64, ERROR_NOT_FOUND},
        {"a fetch without room for the CDB", GENERIC_READ | GENERIC_WRITE, 0, true, fetch_record(), 100,
         ERROR_INSUFFICIENT_BUFFER},
        {"a seventeenth attach", GENERIC_READ | GENERIC_WRITE, 16, false, client_record(proto::attach), 0,
         ERROR_NO_MORE_ITEMS},
        {"a handle opened for reading only", GENERIC_READ, 0, false, client_record(proto::attach), 0,
         ERROR_ACCESS_DENIED},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::unique_ptr<device_handle>> others;
        for (unsigned i = 0; i < r.others_attached; ++i) {
            others.push_back(std::make_unique<device_handle>(path));
            ASSERT_EQ(others.back()->attach(), ERROR_SUCCESS);
        }
        device_handle device(path, r.access);
        ASSERT_EQ(device.open_error(), ERROR_SUCCESS);
        if (r.attach_first) {
            ASSERT_EQ(device.attach(), ERROR_SUCCESS);
        }
        exchange request(r.input, r.output_length);
        EXPECT_EQ(request.start(device.get()), ERROR_IO_PENDING) << "every request goes to the host";
        EXPECT_EQ(request.finish(device.get()), r.error);
    }
}

TEST_F(transport, AHostThatGoesAwayFailsWhatIsInFlightAndEverythingAfter) {
    device_handle device(path);
    ASSERT_EQ(device.attach(), ERROR_SUCCESS);
    exchange fetch(fetch_record(), fetch_output);
    ASSERT_EQ(fetch.start(device.get()), ERROR_IO_PENDING);

    host->stop_transport();
    EXPECT_EQ(fetch.finish(device.get()), ERROR_DEVICE_NOT_CONNECTED);
    exchange later(fetch_record(), fetch_output);
    EXPECT_EQ(later.start(device.get()), ERROR_DEVICE_NOT_CONNECTED) << "failed at once, not pending";
    EXPECT_TRUE(device.close());
}

TEST_F(transport, ClosingAHandleReturnsOnceTheHostHasCleanedItsClientUp) {
    auto closing = std::make_unique<device_handle>(path);
    ASSERT_EQ(closing->attach(), ERROR_SUCCESS);  // target 0
    exchange fetch(fetch_record(), fetch_output);
    ASSERT_EQ(fetch.start(closing->get()), ERROR_IO_PENDING);
    EXPECT_TRUE(closing->close());
    // The driver's clean-up detached the client, which ends its fetch.
    ASSERT_TRUE(fetch.completed()) << "CloseHandle returned before the clean-up";
    EXPECT_EQ(fetch.finish(INVALID_HANDLE_VALUE), ERROR_DEVICE_NOT_CONNECTED);

    // So target 0 is free for the next client at once.
    device_handle next(path);
    ASSERT_EQ(next.attach(), ERROR_SUCCESS);
    exchange next_fetch(fetch_record(), fetch_output);
    ASSERT_EQ(next_fetch.start(next.get()), ERROR_IO_PENDING);
    auto command = host->submit(0, {0, numbered_command(3), {}, 0});
    ASSERT_EQ(next_fetch.finish(next.get()), ERROR_SUCCESS);
    EXPECT_EQ(next_fetch.fetched_cdb().back(), 3);
    EXPECT_EQ(exchange(good_completion(next_fetch.fetched().tag), 0).run(next.get()), ERROR_SUCCESS);
    EXPECT_EQ(command->wait()->srb_status, srb_status_success);
}

// ---- the raw socket and rings: clients that break the rules ----

class raw_client : public raw_ring_client {
public:
    using raw_ring_client::raw_ring_client;
    bool send_bytes(const void* data, std::size_t size) { return write_bytes(data, size); }
    bool send_request(std::uint64_t id, const std::vector<std::uint8_t>& input, std::uint32_t output_length) {
        return raw_ring_client::send_request(id, input, output_length, proto::service_ioctl);
    }
};

TEST_F(transport, AMalformedFrameEndsOnlyItsOwnConnection) {
    struct row {
        const char* name;
        ostrel::transport::device_frames::request_header header;
        bool then_end;  // the client stops writing after the bytes
    } rows[] = {
        {"bad magic", {0x12345678, proto::service_ioctl, 9, 0, 0}, false},
        {"input longer than any frame may be", {ostrel::transport::device_frames::request_magic, proto::service_ioctl, 9,
                                                 ostrel::transport::device_frames::max_payload + 1, 0}, false},
        {"output longer than any frame may be", {ostrel::transport::device_frames::request_magic, proto::service_ioctl, 9, 0,
                                                  ostrel::transport::device_frames::max_payload + 1}, false},
        {"a frame cut short", {ostrel::transport::device_frames::request_magic, proto::service_ioctl, 9, 40, 0}, true},
    };
    device_handle bystander(path);
    ASSERT_EQ(bystander.attach(), ERROR_SUCCESS);  // target 0, for the whole test
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        raw_client broken(path);
        ASSERT_TRUE(broken.open());
        ASSERT_TRUE(broken.send_request(1, client_record(proto::attach), 0));
        ostrel::transport::device_frames::reply_header reply{};
        ASSERT_TRUE(broken.receive(&reply, sizeof reply));
        ASSERT_EQ(reply.status, 0u) << "the raw client attached (target 1)";

        ASSERT_TRUE(broken.send_bytes(&r.header, sizeof r.header));
        if (r.then_end) broken.end_writing();
        EXPECT_TRUE(broken.ended_by_host());

        // Its file object was cleaned up: target 1 is free again, and the
        // bystander still serves target 0.
        device_handle next(path);
        ASSERT_EQ(next.attach(), ERROR_SUCCESS);
        for (auto [client, target] : {std::pair{&next, 1}, std::pair{&bystander, 0}}) {
            exchange fetch(fetch_record(), fetch_output);
            ASSERT_EQ(fetch.start(client->get()), ERROR_IO_PENDING);
            auto command = host->submit(0, {static_cast<std::uint8_t>(target), numbered_command(5), {}, 0});
            ASSERT_EQ(fetch.finish(client->get()), ERROR_SUCCESS);
            EXPECT_EQ(exchange(good_completion(fetch.fetched().tag), 0).run(client->get()), ERROR_SUCCESS);
            EXPECT_EQ(command->wait()->srb_status, srb_status_success) << "target " << target;
        }
    }
}

// A client that asks for far more output than it reads at once: the host
// holds back, reads no further requests, and goes on once the client reads.
TEST_F(transport, AClientThatDoesNotReadItsRepliesIsHeldBackNotDropped) {
    constexpr std::uint32_t data_length = 16 * 1024 * 1024;
    constexpr int repeats = 6;  // 96 MiB of replies asked for before one is read
    const auto data = [] {
        std::vector<std::uint8_t> bytes(data_length);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + (i >> 16));
        return bytes;
    }();
    raw_client client(path);
    ASSERT_TRUE(client.open());
    ostrel::transport::device_frames::reply_header reply{};
    ASSERT_TRUE(client.send_request(1, client_record(proto::attach), 0));
    ASSERT_TRUE(client.receive(&reply, sizeof reply));
    ASSERT_EQ(reply.status, 0u);

    auto write = host->submit(0, {0, cdb::write10(0, data_length / block_size), data, 0});
    ASSERT_TRUE(client.send_request(2, fetch_record(), fetch_output));
    ASSERT_TRUE(client.receive(&reply, sizeof reply));
    ASSERT_EQ(reply.output_length, sizeof(proto::fetched_command) + 10);
    std::vector<std::uint8_t> fetched(reply.output_length);
    ASSERT_TRUE(client.receive(fetched.data(), fetched.size()));
    proto::fetched_command command{};
    std::memcpy(&command, fetched.data(), sizeof command);
    ASSERT_EQ(command.data_out_length, data_length);

    // read_data may be repeated; each delivers the data-out from the start.
    for (int i = 0; i < repeats; ++i) ASSERT_TRUE(client.send_request(10 + i, data_record(command.tag), data_length));
    std::vector<std::uint8_t> received(data_length);
    for (int i = 0; i < repeats; ++i) {
        ASSERT_TRUE(client.receive(&reply, sizeof reply)) << "reply " << i;
        EXPECT_EQ(reply.status, 0u);
        ASSERT_EQ(reply.output_length, data_length);
        ASSERT_TRUE(client.receive(received.data(), received.size()));
        EXPECT_TRUE(received == data) << "reply " << i << " carries other bytes";
    }
    ASSERT_TRUE(client.send_request(20, good_completion(command.tag), 0));
    ASSERT_TRUE(client.receive(&reply, sizeof reply));
    EXPECT_EQ(reply.status, 0u);
    EXPECT_EQ(write->wait()->srb_status, srb_status_success);
}

TEST_F(transport, OnlyRootAndAdmittedUsersMayOpenTheDevice) {
    auto account = unprivileged_account();
    if (!account || geteuid() != 0) GTEST_SKIP() << "needs root and an unprivileged account";
    struct row {
        const char* name;
        bool admit;
        std::string output;
    } rows[] = {
        {"not admitted", false, "error 5\n"},
        {"admitted by name", true, "opened\n"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        served_host::settings settings;
        if (r.admit) settings.admitted_users.push_back(account->first);
        host.reset();
        host = std::make_unique<served_host>(device_dir, settings);
        spawn_options as_nobody;
        as_nobody.user = account->first;
        as_nobody.group = account->second;
        run_result probe =
            run_to_end(runnable_copy(dir, DEVICE_PROBE_PROGRAM), {host->interface_paths().front()}, as_nobody);
        ASSERT_LT(probe.code, 126) << "the unprivileged account could not start the probe";
        EXPECT_EQ(probe.output, r.output);
    }
}

}  // namespace
}  // namespace ostrel::platform::testing
