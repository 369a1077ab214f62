// The engine against a scripted request source and a real image file in a
// temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/vdisk.h"
#include "tests/scsi/cdb_builders.h"
#include "tests/scsi/scsi_test_support.h"

namespace ostrel::engine::testing {

// The engine's tests build their CDBs and bytes with the SCSI tests' helpers.
using namespace ostrel::scsi::testing;

// Waits alertably, so that completion routines run, until `done` holds; fails
// the test instead of hanging when it never does.
inline bool wait_alertably_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "condition not reached while waiting alertably";
            return false;
        }
        SleepEx(100, TRUE);  // returns early when a completion routine ran
    }
    return true;
}

// A request source that plays a script: each fetch takes the next step, and
// every complete is recorded. When the script runs out, fetch reports that the
// driver has let the program go.
class scripted_adapter : public scsi_adapter {
public:
    struct step {
        std::function<void()> before;  // runs inside the fetch's wait, first
        DWORD error = 0;               // non-zero: the fetch raises it
        bool idle = false;             // no command comes: only an abandon ends the wait
        std::uint64_t tag = 0;
        byte_vector cdb;
        bytes data_out;
    };

    struct completion {
        std::uint64_t tag;
        bytes sense;
        bytes data_in;
        std::size_t data_in_size;
        std::size_t data_out_size;
        std::uintptr_t data_in_address;
        std::uintptr_t data_out_address;
        int depth;            // 1: not nested in another complete
        bool inside_fetch;    // ran in a completion routine inside a fetch's wait
        std::uint64_t pending;  // the engine's count while it was being completed
        std::thread::id thread;
    };

    std::deque<step> script;
    std::vector<completion> completions;
    // Per tag: the error its complete raises after recording it.
    std::map<std::uint64_t, DWORD> complete_errors;
    // Per tag: runs inside that command's complete, before it returns.
    std::map<std::uint64_t, std::function<void()>> during_complete;
    // Data-in larger than this is not copied into the record, only inspected.
    std::size_t recorded_data_limit = 1 << 20;
    std::function<void(std::uint64_t tag, const data_buffer& data_in)> inspect_data_in;
    vdisk* disk = nullptr;
    int fetches = 0;
    int abandoned_fetches = 0;

    void deliver(std::uint64_t tag, byte_vector cdb, bytes data_out = {}, std::function<void()> before = {}) {
        script.push_back({std::move(before), 0, false, tag, std::move(cdb), std::move(data_out)});
    }
    void fail_fetch(DWORD error, std::function<void()> before = {}) {
        script.push_back({std::move(before), error, false, 0, {}, {}});
    }
    // A fetch on an idle disk: it waits alertably until it is abandoned.
    void wait_idle() { script.push_back({{}, 0, true, 0, {}, {}}); }

    const completion* find(std::uint64_t tag) const {
        for (const completion& c : completions)
            if (c.tag == tag) return &c;
        return nullptr;
    }

    void fetch(std::uint64_t& tag, std::uint64_t& timeout, byte_vector& cdb, data_buffer& data_out) override {
        ++fetches;
        in_fetch = true;
        struct leave {
            bool& flag;
            ~leave() { flag = false; }
        } leaving{in_fetch};
        if (script.empty()) throw win::windows_error(ERROR_DEVICE_NOT_CONNECTED);
        step next = std::move(script.front());
        script.pop_front();
        if (next.before) next.before();
        bool abandoned = take_abandon();
        if (next.idle && !abandoned && !wait_alertably_until([&] { return abandoned = take_abandon(); }))
            throw win::windows_error(ERROR_DEVICE_NOT_CONNECTED);  // ends a run that was never abandoned
        if (abandoned) {
            ++abandoned_fetches;
            throw win::windows_error(ERROR_OPERATION_ABORTED);
        }
        if (next.error != 0) throw win::windows_error(next.error);
        tag = next.tag;
        timeout = 30;
        cdb = next.cdb;
        if (!next.data_out.empty()) data_out.assign(next.data_out.begin(), next.data_out.end());
    }

    void complete(std::uint64_t tag, const data_buffer& data_out, const data_buffer& data_in,
                  const byte_vector& sense) override {
        ++depth;
        struct leave {
            int& depth;
            ~leave() { --depth; }
        } leaving{depth};
        const bool record_data = data_in.size() <= recorded_data_limit;
        completions.push_back({tag, bytes(sense.begin(), sense.end()),
                               record_data ? bytes(data_in.begin(), data_in.end()) : bytes{}, data_in.size(),
                               data_out.size(), reinterpret_cast<std::uintptr_t>(data_in.data()),
                               reinterpret_cast<std::uintptr_t>(data_out.data()), depth, in_fetch && depth == 1,
                               disk ? disk->outstanding() : 0, std::this_thread::get_id()});
        if (inspect_data_in) inspect_data_in(tag, data_in);
        if (auto hook = during_complete.find(tag); hook != during_complete.end()) hook->second();
        if (auto error = complete_errors.find(tag); error != complete_errors.end())
            throw win::windows_error(error->second);
    }

private:
    bool in_fetch = false;
    int depth = 0;
};

// A fresh temporary directory per test, removed afterwards.
class temporary_directory {
public:
    temporary_directory() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string("kelvad-") + info->test_suite_name() + "-" + info->name() + "-" +
                           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
        for (char& c : name)
            if (c == '/') c = '_';
        path_ = std::filesystem::temp_directory_path() / name;
        std::filesystem::create_directories(path_);
    }
    ~temporary_directory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Captures what the program writes to std::wcout while it lives.
class captured_console {
public:
    captured_console() : previous(std::wcout.rdbuf(buffer.rdbuf())) {}
    ~captured_console() { std::wcout.rdbuf(previous); }
    std::wstring text() const { return buffer.str(); }

private:
    std::wostringstream buffer;
    std::wstreambuf* previous;
};

class engine_fixture : public ::testing::Test {
protected:
    temporary_directory directory;
    std::filesystem::path image_path = directory.path() / "vdisk.dat";
    scripted_adapter adapter;
    vdisk disk{adapter};

    engine_fixture() { adapter.disk = &disk; }

    void open_image() { disk.open(image_path.wstring()); }

    // The image's bytes as another reader of the file sees them.
    bytes image_bytes(std::uint64_t offset, std::size_t size) const {
        std::ifstream file(image_path, std::ios::binary);
        file.seekg(static_cast<std::streamoff>(offset));
        bytes out(size);
        file.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(size));
        EXPECT_EQ(static_cast<std::size_t>(file.gcount()), size) << "image shorter than expected";
        return out;
    }

    // Writes bytes into the image file before the engine opens it.
    void prepare_image(std::uint64_t size, std::uint64_t offset = 0, const bytes& content = {}) const {
        { std::ofstream create(image_path, std::ios::binary | std::ios::app); }
        std::filesystem::resize_file(image_path, size);
        std::fstream file(image_path, std::ios::binary | std::ios::in | std::ios::out);
        file.seekp(static_cast<std::streamoff>(offset));
        file.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }

    // Serves the commands one at a time: each is fetched once every earlier
    // one has completed; then the driver lets the program go.
    struct command {
        std::uint64_t tag;
        byte_vector cdb;
        bytes data_out = {};
    };
    void serve_in_turn(std::vector<command> commands) {
        for (auto& c : commands) adapter.deliver(c.tag, std::move(c.cdb), std::move(c.data_out), until_outstanding(0));
        adapter.fail_fetch(ERROR_DEVICE_NOT_CONNECTED, until_outstanding(0));
        disk.run();
    }

    // The one completion of a tag.
    const scripted_adapter::completion& completion_of(std::uint64_t tag) {
        const auto* found = adapter.find(tag);
        if (!found) {
            ADD_FAILURE() << "tag " << tag << " never completed";
            static const scripted_adapter::completion none{};
            return none;
        }
        return *found;
    }

    // Steps for scripts: wait in the fetch until no more than n requests are
    // outstanding.
    std::function<void()> until_outstanding(std::uint64_t n) {
        return [this, n] { wait_alertably_until([this, n] { return disk.outstanding() <= n; }); };
    }
};

}  // namespace ostrel::engine::testing
