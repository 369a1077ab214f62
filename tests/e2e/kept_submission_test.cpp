// Transfers a thread starts between device exchanges, when the disk already
// has several of the thread's transfers to work on: the reader that polls
// for the host's reply keeps the new ones back for a moment, to hand them to
// the kernel together. Whatever is kept goes before the thread sleeps, each
// routine runs once, every reply still arrives, and a host that goes away
// meanwhile still fails the exchange at once.
//
// Transfers that stay in flight as long as a test needs them to: reads of a
// FIFO, which end only when the test writes into it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/user/win32.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/device_exchange.h"
#include "tests/e2e/served_host_test.h"

namespace ostrel::e2e::testing {
namespace {

constexpr DWORD block = 4096;

// Enough reads held in the kernel for the poller to keep new transfers back.
constexpr unsigned reads_that_keep_new_transfers_back = 8;

struct routine_record {
    unsigned runs = 0;
    DWORD error = 0;
    DWORD bytes = 0;
};

void CALLBACK note_routine(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
    auto* record = static_cast<routine_record*>(overlapped->hEvent);
    ++record->runs;
    record->error = error;
    record->bytes = bytes;
}

// Alertable waits until `done` holds or hang_limit has passed.
template <class Done>
bool run_routines_until(Done done) {
    const auto until = std::chrono::steady_clock::now() + hang_limit;
    while (!done() && std::chrono::steady_clock::now() < until) SleepEx(10, TRUE);
    return done();
}

// Reads of one byte each from a FIFO, in flight until release().
class held_reads {
public:
    held_reads(const std::string& path, unsigned count) : records_(count), overlapped_(count), bytes_(count) {
        if (mkfifo(path.c_str(), 0600) != 0) return;
        // A writer of the test's own first: the handle's open then does not wait for one.
        writer_ = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        std::wstring wide(path.begin(), path.end());
        handle_ = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
        if (writer_ < 0 || handle_ == INVALID_HANDLE_VALUE) return;
        for (unsigned i = 0; i < count; ++i) {
            overlapped_[i].hEvent = &records_[i];
            if (!ReadFileEx(handle_, &bytes_[i], 1, &overlapped_[i], note_routine)) return;
        }
        started_ = true;
    }
    ~held_reads() {
        release();
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
        if (writer_ >= 0) close(writer_);
    }
    held_reads(const held_reads&) = delete;
    held_reads& operator=(const held_reads&) = delete;

    bool started() const { return started_; }
    bool none_done() const {
        for (const auto& record : records_)
            if (record.runs != 0) return false;
        return true;
    }
    // Ends every read and runs their routines; true when each ran once.
    bool release() {
        if (!started_ || released_) return released_;
        released_ = true;
        const std::vector<char> data(records_.size(), 'r');
        if (write(writer_, data.data(), data.size()) != static_cast<ssize_t>(data.size())) return false;
        return run_routines_until([&] {
            for (const auto& record : records_)
                if (record.runs == 0) return false;
            return true;
        });
    }

private:
    std::vector<routine_record> records_;
    std::vector<OVERLAPPED> overlapped_;
    std::vector<char> bytes_;
    int writer_ = -1;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    bool started_ = false;
    bool released_ = false;
};

class kept_submission : public served_host_test {
protected:
    // Opens a data file of `blocks` blocks of '.' for overlapped writes.
    HANDLE open_data(const std::string& file, unsigned blocks) {
        std::ofstream(file) << std::string(std::size_t{blocks} * block, '.');
        std::wstring wide(file.begin(), file.end());
        return CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    }

    // An exchange the host answers at once (the driver knows no such tag),
    // and so answers while the thread polls for it.
    static DWORD quick_exchange(HANDLE device, std::uint64_t number) {
        return exchange(data_record(0xBEEF0000 + number), 16).run(device);
    }
};

// Writes started between exchanges: with no other transfer in the kernel
// (each goes at once) and with reads held there (new ones are kept back and
// go in batches). Each write reaches the file, its routine runs once, and
// every exchange gets its own answer.
TEST_F(kept_submission, WritesStartedBetweenExchangesAllLandAndCompleteOnce) {
    constexpr unsigned writes = 40;
    for (unsigned held : {0u, reads_that_keep_new_transfers_back}) {
        SCOPED_TRACE("reads held in the kernel: " + std::to_string(held));
        const std::string file = dir / ("data" + std::to_string(held));
        // A thread of its own: a thread's ring is made at its first transfer.
        std::thread([&] {
            device_handle device(path);
            ASSERT_EQ(device.attach(), ERROR_SUCCESS);
            HANDLE data = open_data(file, writes);
            ASSERT_NE(data, INVALID_HANDLE_VALUE);
            held_reads reads(dir / ("fifo" + std::to_string(held)), held);
            ASSERT_TRUE(reads.started());
            ASSERT_EQ(quick_exchange(device.get(), 0), ERROR_NOT_FOUND);  // the reads go to the kernel in its wait

            std::vector<routine_record> records(writes);
            std::vector<OVERLAPPED> overlapped(writes);
            std::vector<std::vector<char>> contents;
            for (unsigned i = 0; i < writes; ++i) contents.emplace_back(block, static_cast<char>('a' + i % 26));
            for (unsigned i = 0; i < writes; ++i) {
                overlapped[i].hEvent = &records[i];
                overlapped[i].Offset = i * block;
                ASSERT_TRUE(WriteFileEx(data, contents[i].data(), block, &overlapped[i], note_routine));
                EXPECT_EQ(quick_exchange(device.get(), 1 + i), ERROR_NOT_FOUND) << "exchange after write " << i;
            }
            EXPECT_TRUE(run_routines_until([&] {
                for (const auto& record : records)
                    if (record.runs == 0) return false;
                return true;
            })) << "a write never completed: it stayed kept";
            for (unsigned i = 0; i < writes; ++i) {
                EXPECT_EQ(records[i].runs, 1u) << "write " << i;
                EXPECT_EQ(records[i].error, ERROR_SUCCESS) << "write " << i;
                EXPECT_EQ(records[i].bytes, block) << "write " << i;
            }
            EXPECT_TRUE(reads.none_done()) << "a held read ended before the FIFO had data";
            EXPECT_TRUE(reads.release());
            CloseHandle(data);
        }).join();

        std::ifstream in(file);
        const std::string written(std::istreambuf_iterator<char>(in), {});
        ASSERT_EQ(written.size(), std::size_t{writes} * block);
        for (unsigned i = 0; i < writes; ++i)
            EXPECT_EQ(written.substr(std::size_t{i} * block, block), std::string(block, static_cast<char>('a' + i % 26)))
                << "block " << i;
    }
}

// A write kept back while the thread polls for a reply that does not come:
// the thread goes to sleep, and the write must be in the kernel by then, or
// its completion could never wake the thread.
TEST_F(kept_submission, AWriteKeptWhileThePollGoesUnansweredIsStartedBeforeTheThreadSleeps) {
    std::thread([&] {
        device_handle device(path);
        ASSERT_EQ(device.attach(), ERROR_SUCCESS);
        HANDLE data = open_data(dir / "data", 1);
        ASSERT_NE(data, INVALID_HANDLE_VALUE);
        held_reads reads(dir / "fifo", reads_that_keep_new_transfers_back);
        ASSERT_TRUE(reads.started());
        ASSERT_EQ(quick_exchange(device.get(), 0), ERROR_NOT_FOUND);

        // The fetch first: a request that wakes a sleeping host takes what is
        // queued along, and the write is to be queued when the thread polls.
        exchange fetch(fetch_record(), fetch_output);
        ASSERT_EQ(fetch.start(device.get()), ERROR_IO_PENDING);
        routine_record record;
        OVERLAPPED write{};
        write.hEvent = &record;
        const std::vector<char> content(block, 'w');
        ASSERT_TRUE(WriteFileEx(data, content.data(), block, &write, note_routine));
        DWORD returned = 0;
        // No command comes: only the write's completion can end this wait.
        EXPECT_FALSE(GetOverlappedResultEx(device.get(), &fetch.overlapped(), &returned,
                                           static_cast<DWORD>(std::chrono::milliseconds(hang_limit).count()), TRUE));
        EXPECT_EQ(GetLastError(), WAIT_IO_COMPLETION) << "the write stayed kept while the thread slept";
        EXPECT_EQ(record.runs, 1u);
        EXPECT_EQ(record.error, ERROR_SUCCESS);
        EXPECT_FALSE(fetch.completed());

        auto command = host->submit(0, {0, numbered_command(5), {}, 0});
        ASSERT_EQ(fetch.finish(device.get()), ERROR_SUCCESS);
        EXPECT_EQ(fetch.fetched_cdb().back(), 5);
        EXPECT_EQ(exchange(good_completion(fetch.fetched().tag), 0).run(device.get()), ERROR_SUCCESS);
        EXPECT_EQ(command->wait()->srb_status, srb_status_success);
        EXPECT_TRUE(reads.release());
        CloseHandle(data);
    }).join();
}

// The host goes away while a write is kept: the exchange fails with
// ERROR_DEVICE_NOT_CONNECTED, and the write still completes, once. A request
// made after that fails with ERROR_DEVICE_NOT_CONNECTED too, either at once
// or pending first, as DeviceIoControl on a handle whose device went does on
// Windows: which one depends on whether the thread has read the end of the
// connection yet, not only the host's failed answer. Once it has, requests
// fail at once.
TEST_F(kept_submission, AHostThatGoesAwayWhileAWriteIsKeptFailsTheExchangeAndTheWriteStillCompletes) {
    std::thread([&] {
        device_handle device(path);
        ASSERT_EQ(device.attach(), ERROR_SUCCESS);
        HANDLE data = open_data(dir / "data", 1);
        ASSERT_NE(data, INVALID_HANDLE_VALUE);
        held_reads reads(dir / "fifo", reads_that_keep_new_transfers_back);
        ASSERT_TRUE(reads.started());
        ASSERT_EQ(quick_exchange(device.get(), 0), ERROR_NOT_FOUND);

        // The fetch first: a request that wakes a sleeping host takes what is
        // queued along, and the write is to be queued when the thread polls.
        exchange fetch(fetch_record(), fetch_output);
        ASSERT_EQ(fetch.start(device.get()), ERROR_IO_PENDING);
        routine_record record;
        OVERLAPPED write{};
        write.hEvent = &record;
        const std::vector<char> content(block, 'w');
        ASSERT_TRUE(WriteFileEx(data, content.data(), block, &write, note_routine));
        host->stop_transport();
        EXPECT_EQ(fetch.finish(device.get()), ERROR_DEVICE_NOT_CONNECTED);
        bool failed_at_once = false;
        for (const auto until = std::chrono::steady_clock::now() + hang_limit;
             !failed_at_once && std::chrono::steady_clock::now() < until;) {
            exchange later(fetch_record(), fetch_output);
            const DWORD started = later.start(device.get());
            if (started == ERROR_IO_PENDING) {
                // Its wait reads what the host sent last, its end included.
                ASSERT_EQ(later.finish(device.get()), ERROR_DEVICE_NOT_CONNECTED) << "a pending request after the end";
            } else {
                ASSERT_EQ(started, ERROR_DEVICE_NOT_CONNECTED) << "a request after the end";
                failed_at_once = true;
            }
        }
        EXPECT_TRUE(failed_at_once) << "requests went on pending after the end was read";
        EXPECT_TRUE(run_routines_until([&] { return record.runs != 0; }));
        EXPECT_EQ(record.runs, 1u);
        EXPECT_EQ(record.error, ERROR_SUCCESS);
        EXPECT_TRUE(reads.release());
        CloseHandle(data);
    }).join();
}

}  // namespace
}  // namespace ostrel::e2e::testing
