// APCs, alertable waits and overlapped transfers: the semantics the engine's
// single serving thread relies on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/user/linux/thread_context.h"
#include "test_support.h"

namespace ostrel::platform::testing {

namespace {


constexpr DWORD block = 4096;
constexpr std::size_t file_blocks = 1024;

// Byte j of block i of the test image.
unsigned char pattern(std::size_t i, std::size_t j) { return static_cast<unsigned char>(i * 131 + j * 7 + 1); }

struct aligned_buffer {
    explicit aligned_buffer(std::size_t size) : data(static_cast<unsigned char*>(std::aligned_alloc(block, size))) {
        std::memset(data, 0xEE, size);
    }
    ~aligned_buffer() { std::free(data); }
    aligned_buffer(const aligned_buffer&) = delete;
    aligned_buffer& operator=(const aligned_buffer&) = delete;
    unsigned char* data;
};

// One transfer: the OVERLAPPED first, so the routine finds the rest from it.
struct transfer {
    OVERLAPPED overlapped{};
    std::size_t block_index = 0;
    aligned_buffer buffer{block};
    int runs = 0;
    DWORD error = 0xFFFFFFFF;
    DWORD bytes = 0xFFFFFFFF;
    std::thread::id ran_on;
    std::function<void(transfer&)> then;  // runs inside the routine

    void at_block(std::size_t index) {
        block_index = index;
        std::uint64_t offset = index * std::uint64_t{block};
        overlapped.Offset = static_cast<DWORD>(offset);
        overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
    }
    bool holds_block() const {
        for (std::size_t j = 0; j < block; ++j)
            if (buffer.data[j] != pattern(block_index, j)) return false;
        return true;
    }
};

void WINAPI on_transfer_done(DWORD error, DWORD bytes, LPOVERLAPPED overlapped) {
    auto* done = reinterpret_cast<transfer*>(overlapped);
    ++done->runs;
    done->error = error;
    done->bytes = bytes;
    done->ran_on = std::this_thread::get_id();
    if (done->then) done->then(*done);
}

// Runs `body` on a new thread, so that the thread's first transfer decides
// afresh between io_uring and the fallback; rethrows what it throws.
void on_fresh_thread(const std::function<void()>& body) {
    std::exception_ptr failure;
    std::thread([&] {
        try {
            body();
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure) std::rethrow_exception(failure);
}

enum class io_path { ring, fallback };

class transfers : public ::testing::TestWithParam<io_path> {
protected:
    void SetUp() override {
        std::vector<unsigned char> image(file_blocks * block);
        for (std::size_t i = 0; i < file_blocks; ++i)
            for (std::size_t j = 0; j < block; ++j) image[i * block + j] = pattern(i, j);
        write_file(dir.path("image"), image);
    }

    HANDLE open_image(DWORD flags = FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING) {
        return CreateFileW(dir.wide("image").c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, flags, nullptr);
    }

    // Runs `body` on a fresh thread that uses the path under test.
    void run(const std::function<void()>& body) {
        on_fresh_thread([&] {
            if (GetParam() == io_path::fallback) ostrel::user::fault::inject(ostrel::user::fault::call::IoRing, 0, ostrel::user::fault::always);
            const bool ring = ostrel::user::thread_context::current().uses_ring();
            ostrel::user::fault::clear(ostrel::user::fault::call::IoRing);
            ASSERT_EQ(ring, GetParam() == io_path::ring) << "the thread does not use the path under test";
            body();
        });
    }

    no_faults clean;
    temp_dir dir;
};

TEST_P(transfers, routine_runs_only_in_an_alertable_wait_of_the_issuing_thread) {
    run([&] {
        handle_guard file(open_image());
        ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);
        handle_guard other_thread_go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        transfer read;
        read.at_block(7);
        ASSERT_TRUE(ReadFileEx(file.get(), read.buffer.data, block, &read.overlapped, on_transfer_done));

        // Waiting for the operation itself, not alertably: it completes, the routine stays queued.
        DWORD bytes = 0;
        ASSERT_TRUE(GetOverlappedResult(file.get(), &read.overlapped, &bytes, TRUE));
        EXPECT_EQ(bytes, block);
        EXPECT_TRUE(HasOverlappedIoCompleted(&read.overlapped));
        EXPECT_EQ(SleepEx(0, FALSE), 0u);
        EXPECT_EQ(WaitForSingleObject(other_thread_go.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_EQ(read.runs, 0);

        // Another thread's alertable waits never run it.
        std::thread other([&] {
            EXPECT_EQ(SleepEx(0, TRUE), 0u);
            EXPECT_EQ(WaitForSingleObjectEx(other_thread_go.get(), INFINITE, TRUE), WAIT_OBJECT_0);
        });
        SetEvent(other_thread_go.get());
        other.join();
        EXPECT_EQ(read.runs, 0);

        EXPECT_EQ(SleepEx(0, TRUE), WAIT_IO_COMPLETION);
        EXPECT_EQ(read.runs, 1);
        EXPECT_EQ(read.ran_on, std::this_thread::get_id());
        EXPECT_EQ(read.error, static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(read.bytes, block);
        EXPECT_TRUE(read.holds_block());
        EXPECT_EQ(SleepEx(0, TRUE), 0u) << "a routine runs once";
    });
}

TEST_P(transfers, many_transfers_in_flight_all_complete_once) {
    // More than the submission and the completion queue hold at once.
    constexpr std::size_t reads = 5000;
    constexpr std::size_t writes = 600;
    run([&] {
        handle_guard file(open_image());
        ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);
        std::mt19937 random(42);
        std::vector<std::unique_ptr<transfer>> all;
        for (std::size_t i = 0; i < reads; ++i) {
            all.push_back(std::make_unique<transfer>());
            all.back()->at_block(random() % file_blocks);
            ASSERT_TRUE(ReadFileEx(file.get(), all.back()->buffer.data, block, &all.back()->overlapped,
                                   on_transfer_done));
        }
        // Writes of distinct blocks, each carrying block (index + 1)'s pattern.
        for (std::size_t i = 0; i < writes; ++i) {
            all.push_back(std::make_unique<transfer>());
            transfer& write = *all.back();
            write.at_block(i);
            for (std::size_t j = 0; j < block; ++j) write.buffer.data[j] = pattern(i + 1, j);
            ASSERT_TRUE(WriteFileEx(file.get(), write.buffer.data, block, &write.overlapped, on_transfer_done));
        }
        std::size_t completed = 0;
        while (completed < all.size()) {
            ASSERT_EQ(SleepEx(INFINITE, TRUE), WAIT_IO_COMPLETION);
            completed = 0;
            for (const auto& t : all) completed += t->runs;
        }
        for (std::size_t i = 0; i < all.size(); ++i) {
            const transfer& t = *all[i];
            ASSERT_EQ(t.runs, 1) << "transfer " << i;
            ASSERT_EQ(t.error, static_cast<DWORD>(ERROR_SUCCESS)) << "transfer " << i;
            ASSERT_EQ(t.bytes, block) << "transfer " << i;
        }
        // Reads raced the writes, so a read of a written block may see either content.
        for (std::size_t i = 0; i < reads; ++i) {
            transfer& t = *all[i];
            bool old_content = t.holds_block();
            std::size_t index = t.block_index;
            t.block_index = index + 1;
            bool new_content = index < writes && t.holds_block();
            t.block_index = index;
            ASSERT_TRUE(old_content || new_content) << "read " << i << " of block " << index;
        }
    });
    // The writes reached the file.
    int fd = open(dir.path("image").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::vector<unsigned char> content(block);
    for (std::size_t i = 0; i < writes; ++i) {
        ASSERT_EQ(pread(fd, content.data(), block, static_cast<off_t>(i * block)), static_cast<ssize_t>(block));
        for (std::size_t j = 0; j < block; ++j) ASSERT_EQ(content[j], pattern(i + 1, j)) << "block " << i;
    }
    close(fd);
}

TEST_P(transfers, routines_nest_inside_alertable_waits_of_routines) {
    constexpr int depth = 5;
    run([&] {
        handle_guard file(open_image());
        ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);
        std::vector<std::unique_ptr<transfer>> chain;
        for (int i = 0; i < depth; ++i) {
            chain.push_back(std::make_unique<transfer>());
            chain.back()->at_block(static_cast<std::size_t>(i) * 3);
        }
        std::vector<std::string> log;
        int active = 0;
        int deepest = 0;
        for (int i = 0; i < depth; ++i) {
            chain[i]->then = [&, i](transfer& self) {
                ++active;
                deepest = std::max(deepest, active);
                log.push_back("enter " + std::to_string(i));
                EXPECT_TRUE(self.holds_block());
                if (i + 1 < depth) {
                    transfer& next = *chain[i + 1];
                    ASSERT_TRUE(ReadFileEx(file.get(), next.buffer.data, block, &next.overlapped, on_transfer_done));
                    // The engine's routines wait alertably again, inside the adapter.
                    while (next.runs == 0) ASSERT_EQ(SleepEx(INFINITE, TRUE), WAIT_IO_COMPLETION);
                }
                log.push_back("leave " + std::to_string(i));
                --active;
            };
        }
        ASSERT_TRUE(ReadFileEx(file.get(), chain[0]->buffer.data, block, &chain[0]->overlapped, on_transfer_done));
        while (chain[0]->runs == 0) ASSERT_EQ(SleepEx(INFINITE, TRUE), WAIT_IO_COMPLETION);

        EXPECT_EQ(deepest, depth);
        std::vector<std::string> expected;
        for (int i = 0; i < depth; ++i) expected.push_back("enter " + std::to_string(i));
        for (int i = depth - 1; i >= 0; --i) expected.push_back("leave " + std::to_string(i));
        EXPECT_EQ(log, expected);
        for (const auto& t : chain) EXPECT_EQ(t->runs, 1);
    });
}

TEST_P(transfers, handle_closed_while_a_transfer_is_in_flight_still_completes_it) {
    run([&] {
        HANDLE file = open_image();
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        transfer read;
        read.at_block(3);
        ASSERT_TRUE(ReadFileEx(file, read.buffer.data, block, &read.overlapped, on_transfer_done));
        ASSERT_TRUE(CloseHandle(file));
        while (read.runs == 0) ASSERT_EQ(SleepEx(INFINITE, TRUE), WAIT_IO_COMPLETION);
        EXPECT_EQ(read.error, static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_TRUE(read.holds_block());
        EXPECT_FALSE(CloseHandle(file));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    });
}

// A transfer that completes with an error hands the error to its routine
// and leaves it in the OVERLAPPED.
struct failing_case {
    const char* name;
    const char* file;  // null: the test image
    bool write;
    std::size_t block_index;
    ostrel::user::fault::call injected;  // IoRing: nothing injected
    DWORD injected_error;
    DWORD expected_error;
};

class failing_transfers : public transfers {};

TEST_P(failing_transfers, error_reaches_routine_and_overlapped) {
    const failing_case cases[] = {
        {"read at end of file", nullptr, false, file_blocks, ostrel::user::fault::call::IoRing, 0, ERROR_HANDLE_EOF},
        {"write to a full device", "/dev/full", true, 0, ostrel::user::fault::call::IoRing, 0, ERROR_DISK_FULL},
        {"read failing in the device", nullptr, false, 2, ostrel::user::fault::call::ReadCompletion, ERROR_CRC, ERROR_CRC},
        {"write failing for space", nullptr, true, 2, ostrel::user::fault::call::WriteCompletion, ERROR_DISK_FULL, ERROR_DISK_FULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        run([&] {
            std::wstring name = c.file != nullptr ? std::wstring(c.file, c.file + std::strlen(c.file)) : dir.wide("image");
            handle_guard file(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
            ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);
            if (c.injected != ostrel::user::fault::call::IoRing) ostrel::user::fault::inject(c.injected, c.injected_error);
            transfer t;
            t.at_block(c.block_index);
            std::memset(t.buffer.data, 0x5A, block);
            BOOL started = c.write ? WriteFileEx(file.get(), t.buffer.data, block, &t.overlapped, on_transfer_done)
                                   : ReadFileEx(file.get(), t.buffer.data, block, &t.overlapped, on_transfer_done);
            ASSERT_TRUE(started);
            while (t.runs == 0) ASSERT_EQ(SleepEx(INFINITE, TRUE), WAIT_IO_COMPLETION);
            EXPECT_EQ(t.error, c.expected_error);
            EXPECT_EQ(t.bytes, 0u);
            DWORD bytes = 1;
            EXPECT_FALSE(GetOverlappedResult(file.get(), &t.overlapped, &bytes, FALSE));
            EXPECT_EQ(GetLastError(), c.expected_error);
            EXPECT_EQ(bytes, 0u);
            if (!c.write) {
                EXPECT_EQ(t.buffer.data[0], 0x5A) << "a failed read leaves the buffer alone";
            }
        });
        if (c.injected == ostrel::user::fault::call::WriteCompletion) {
            // Nothing was written.
            int fd = open(dir.path("image").c_str(), O_RDONLY | O_CLOEXEC);
            unsigned char first = 0;
            ASSERT_EQ(pread(fd, &first, 1, static_cast<off_t>(c.block_index * block)), 1);
            close(fd);
            EXPECT_EQ(first, pattern(c.block_index, 0));
        }
    }
}

TEST_P(transfers, a_transfer_that_cannot_start_fails_at_once_and_queues_nothing) {
    run([&] {
        handle_guard file(open_image());
        handle_guard buffered(CreateFileW(dir.wide("image").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                          nullptr, OPEN_EXISTING, 0, nullptr));  // not for overlapped I/O
        handle_guard read_only(CreateFileW(dir.wide("image").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                           nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
        handle_guard event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        ASSERT_NE(file.get(), INVALID_HANDLE_VALUE);
        ASSERT_NE(buffered.get(), INVALID_HANDLE_VALUE);
        ASSERT_NE(read_only.get(), INVALID_HANDLE_VALUE);
        struct refusal {
            const char* name;
            HANDLE handle;
            bool write;
            bool inject;
            DWORD expected;
        } refusals[] = {
            {"read refused by injection", file.get(), false, true, ERROR_NOT_ENOUGH_MEMORY},
            {"write refused by injection", file.get(), true, true, ERROR_NOT_ENOUGH_MEMORY},
            {"handle without overlapped I/O", buffered.get(), false, false, ERROR_INVALID_PARAMETER},
            {"write on a read-only handle", read_only.get(), true, false, ERROR_ACCESS_DENIED},
            {"an event is no file", event.get(), false, false, ERROR_INVALID_HANDLE},
            {"a closed handle", reinterpret_cast<HANDLE>(0x1234000), false, false, ERROR_INVALID_HANDLE},
        };
        for (const auto& r : refusals) {
            SCOPED_TRACE(r.name);
            if (r.inject) {
                ostrel::user::fault::inject(r.write ? ostrel::user::fault::call::WriteFileEx : ostrel::user::fault::call::ReadFileEx, ERROR_NOT_ENOUGH_MEMORY);
            }
            transfer t;
            t.overlapped.Internal = 0x77;
            BOOL started = r.write ? WriteFileEx(r.handle, t.buffer.data, block, &t.overlapped, on_transfer_done)
                                   : ReadFileEx(r.handle, t.buffer.data, block, &t.overlapped, on_transfer_done);
            EXPECT_FALSE(started);
            EXPECT_EQ(GetLastError(), r.expected);
            EXPECT_EQ(SleepEx(0, TRUE), 0u);
            EXPECT_EQ(t.runs, 0);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(io, transfers, ::testing::Values(io_path::ring, io_path::fallback),
                         [](const auto& info) { return info.param == io_path::ring ? "ring" : "fallback"; });
INSTANTIATE_TEST_SUITE_P(io, failing_transfers, ::testing::Values(io_path::ring, io_path::fallback),
                         [](const auto& info) { return info.param == io_path::ring ? "ring" : "fallback"; });

// --- Waits without transfers -------------------------------------------------

std::vector<int> apc_log;
void WINAPI log_apc(ULONG_PTR value) { apc_log.push_back(static_cast<int>(value)); }
void WINAPI throwing_apc(ULONG_PTR) { throw std::runtime_error("from an APC"); }

struct wait_case {
    const char* name;
    bool event_set;
    bool queue_apc;
    std::function<DWORD(HANDLE event)> wait;
    DWORD expected;
    bool apc_runs;
};

TEST(alertable_waits, results_follow_windows) {
    no_faults clean;
    // An OVERLAPPED of an operation still running, with its event.
    auto pending_result = [](HANDLE event, DWORD milliseconds, BOOL alertable) -> DWORD {
        OVERLAPPED overlapped{};
        overlapped.Internal = STATUS_PENDING;
        overlapped.hEvent = event;
        DWORD bytes = 0;
        return GetOverlappedResultEx(nullptr, &overlapped, &bytes, milliseconds, alertable) ? 0u : GetLastError();
    };
    const wait_case cases[] = {
        {"SleepEx alertable runs a queued APC", false, true, [](HANDLE) { return SleepEx(0, TRUE); },
         WAIT_IO_COMPLETION, true},
        {"SleepEx alertable without APC times out", false, false, [](HANDLE) { return SleepEx(1, TRUE); }, 0, false},
        {"SleepEx not alertable leaves the APC", false, true, [](HANDLE) { return SleepEx(0, FALSE); }, 0, false},
        {"alertable wait runs APC before timing out", false, true,
         [](HANDLE e) { return WaitForSingleObjectEx(e, 0, TRUE); }, WAIT_IO_COMPLETION, true},
        {"signalled object wins over the APC", true, true,
         [](HANDLE e) { return WaitForSingleObjectEx(e, INFINITE, TRUE); }, WAIT_OBJECT_0, false},
        {"wait not alertable leaves the APC", false, true,
         [](HANDLE e) { return WaitForSingleObjectEx(e, 0, FALSE); }, static_cast<DWORD>(WAIT_TIMEOUT), false},
        {"wait times out", false, false, [](HANDLE e) { return WaitForSingleObject(e, 5); },
         static_cast<DWORD>(WAIT_TIMEOUT), false},
        {"GetOverlappedResultEx alertable fails with WAIT_IO_COMPLETION", false, true,
         [&](HANDLE e) { return pending_result(e, INFINITE, TRUE); }, WAIT_IO_COMPLETION, true},
        {"GetOverlappedResultEx without time reports incomplete", false, true,
         [&](HANDLE e) { return pending_result(e, 0, TRUE); }, static_cast<DWORD>(ERROR_IO_INCOMPLETE), false},
        {"GetOverlappedResultEx times out", false, true, [&](HANDLE e) { return pending_result(e, 5, FALSE); },
         static_cast<DWORD>(WAIT_TIMEOUT), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        handle_guard event(CreateEventW(nullptr, TRUE, c.event_set, nullptr));
        apc_log.clear();
        if (c.queue_apc) {
            ASSERT_TRUE(QueueUserAPC(log_apc, GetCurrentThread(), 1));
        }
        EXPECT_EQ(c.wait(event.get()), c.expected);
        EXPECT_EQ(apc_log.size(), c.apc_runs ? 1u : 0u);
        SleepEx(0, TRUE);  // leaves no APC behind for the next case
    }
}

TEST(alertable_waits, every_queued_apc_runs_in_order_in_one_wait) {
    apc_log.clear();
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(QueueUserAPC(log_apc, GetCurrentThread(), i));
    EXPECT_EQ(SleepEx(INFINITE, TRUE), WAIT_IO_COMPLETION);
    EXPECT_EQ(apc_log, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(QueueUserAPC(log_apc, reinterpret_cast<HANDLE>(0x1000), 1), 0u) << "only the own thread is known";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(alertable_waits, exception_from_a_routine_leaves_the_wait_and_later_apcs_stay_queued) {
    apc_log.clear();
    ASSERT_TRUE(QueueUserAPC(throwing_apc, GetCurrentThread(), 0));
    ASSERT_TRUE(QueueUserAPC(log_apc, GetCurrentThread(), 2));
    EXPECT_THROW(SleepEx(INFINITE, TRUE), std::runtime_error);
    EXPECT_TRUE(apc_log.empty());
    EXPECT_EQ(SleepEx(0, TRUE), WAIT_IO_COMPLETION);
    EXPECT_EQ(apc_log, std::vector<int>{2});
}

// --- Events between threads ---------------------------------------------------

TEST(events, auto_reset_releases_one_wait_and_manual_reset_stays_set) {
    for (BOOL manual : {FALSE, TRUE}) {
        SCOPED_TRACE(manual ? "manual reset" : "auto reset");
        handle_guard event(CreateEventW(nullptr, manual, FALSE, nullptr));
        ASSERT_NE(event.get(), nullptr);
        std::atomic<DWORD> waited{0xFFFFFFFF};
        std::thread waiter([&] { waited = WaitForSingleObject(event.get(), INFINITE); });
        ASSERT_TRUE(SetEvent(event.get()));
        waiter.join();
        EXPECT_EQ(waited.load(), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(event.get(), 0), manual ? WAIT_OBJECT_0 : static_cast<DWORD>(WAIT_TIMEOUT));
        ASSERT_TRUE(ResetEvent(event.get()));
        EXPECT_EQ(WaitForSingleObject(event.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    }
}

TEST(events, set_from_another_thread_wakes_a_thread_blocked_on_its_ring) {
    temp_dir dir;
    write_file(dir.path("small"), std::vector<unsigned char>(block, 1));
    handle_guard event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    handle_guard waiting(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<DWORD> waited{0xFFFFFFFF};
    std::thread waiter([&] {
        // A completed transfer first, so that this thread blocks on its ring.
        handle_guard file(CreateFileW(dir.wide("small").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr));
        transfer read;
        ASSERT_TRUE(ReadFileEx(file.get(), read.buffer.data, block, &read.overlapped, on_transfer_done));
        while (read.runs == 0) ASSERT_EQ(SleepEx(INFINITE, TRUE), WAIT_IO_COMPLETION);
        SetEvent(waiting.get());
        waited = WaitForSingleObjectEx(event.get(), INFINITE, TRUE);
    });
    ASSERT_EQ(WaitForSingleObject(waiting.get(), INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(SetEvent(event.get()));
    waiter.join();
    EXPECT_EQ(waited.load(), WAIT_OBJECT_0);
}

// --- Handles -----------------------------------------------------------------

TEST(handles, stale_and_double_closed_handles_are_rejected) {
    no_faults clean;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_TRUE(CloseHandle(event));
    struct stale_use {
        const char* name;
        std::function<BOOL()> call;
    } uses[] = {
        {"CloseHandle", [&] { return CloseHandle(event); }},
        {"SetEvent", [&] { return SetEvent(event); }},
        {"WaitForSingleObject", [&] { return WaitForSingleObject(event, 0) != WAIT_FAILED; }},
        {"null", [] { return CloseHandle(nullptr); }},
    };
    for (const auto& use : uses) {
        SCOPED_TRACE(use.name);
        SetLastError(0);
        EXPECT_FALSE(use.call());
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    // A new object in the same slot gets another handle value.
    handle_guard next(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    EXPECT_NE(next.get(), event);
    EXPECT_FALSE(SetEvent(event));
}

TEST(handles, failing_close_still_releases_the_handle) {
    no_faults clean;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ostrel::user::fault::inject(ostrel::user::fault::call::CloseHandle, ERROR_IO_DEVICE);
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_IO_DEVICE));
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST(handles, pseudo_handles_have_the_windows_values_and_need_no_closing) {
    EXPECT_EQ(GetCurrentProcess(), reinterpret_cast<HANDLE>(-1));
    EXPECT_EQ(GetCurrentProcess(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetCurrentThread(), reinterpret_cast<HANDLE>(-2));
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));
}

TEST(handles, last_error_is_per_thread) {
    SetLastError(1234);
    std::thread([] {
        EXPECT_EQ(GetLastError(), 0u);
        SetLastError(99);
    }).join();
    EXPECT_EQ(GetLastError(), 1234u);
}

}  // namespace

}  // namespace ostrel::platform::testing
