// kelvad's console control handler against a real adapter: a detach that
// fails in any other way than ERROR_DEVICE_NOT_CONNECTED never escapes it,
// and Ctrl+C arriving at any moment of the shutdown never reaches an adapter
// that is closed or gone.
#include <gtest/gtest.h>

#include <signal.h>
#include <sched.h>

#include "platform/user/fault_injection.h"
#include "shell/program.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/served_host.h"

namespace ostrel::e2e::testing {
namespace {

class ctrl_handler_test : public ::testing::Test {
protected:
    void SetUp() override {
        ostrel::user::fault::clear_all();
        host = std::make_unique<served_host>(device_dir);
        path = host->interface_paths().front();
    }
    void TearDown() override {
        active_adapter = nullptr;
        ostrel::user::fault::clear_all();
    }

    temp_dir dir;
    const std::string device_dir = dir / "dev";
    std::unique_ptr<served_host> host;
    std::string path;
};

TEST_F(ctrl_handler_test, ADetachThatFailsNeverEscapesTheHandler) {
    struct row {
        const char* name;
        DWORD control_type;
        bool attached;
        bool active;
        bool detach_fails;
        BOOL handled;
        bool client_remains;
    } rows[] = {
        {"Ctrl+C while serving detaches", CTRL_C_EVENT, true, true, false, TRUE, false},
        {"Ctrl+C again: ERROR_DEVICE_NOT_CONNECTED is swallowed", CTRL_C_EVENT, false, true, false, TRUE, false},
        {"a detach failing otherwise is left to the default handling", CTRL_C_EVENT, true, true, true, FALSE, true},
        {"Ctrl+C before serving or after", CTRL_C_EVENT, true, false, false, FALSE, true},
        {"Ctrl+Break is never handled", CTRL_BREAK_EVENT, true, true, false, FALSE, true},
        {"closing the console is never handled", CTRL_CLOSE_EVENT, true, true, false, FALSE, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ostrel_adapter adapter;
        adapter.open(std::wstring(path.begin(), path.end()));
        if (r.attached) adapter.attach();
        active_adapter = r.active ? &adapter : nullptr;
        if (r.detach_fails) ostrel::user::fault::inject(ostrel::user::fault::call::DeviceIoControl, ERROR_GEN_FAILURE);

        BOOL handled = FALSE;
        EXPECT_NO_THROW(handled = ctrl_handler(r.control_type));
        EXPECT_EQ(handled, r.handled);
        ostrel::user::fault::clear_all();
        active_adapter = nullptr;

        // Whether the client is still attached: attaching again says so.
        bool remains = false;
        try {
            adapter.attach();
        } catch (const win::windows_error& error) {
            remains = error.code().value() == ERROR_DEVICE_ALREADY_ATTACHED;
        }
        EXPECT_EQ(remains, r.attached && r.client_remains);
        adapter.detach();
        adapter.close();
    }
}

// Ctrl+C over and over from the start of serving to the end: each one meets
// the program serving (a detach, harmless when repeated) or not (the process
// ends at once, as on Windows). Never a crash: the handler never touches
// an adapter that the main thread has closed or destroyed.
TEST_F(ctrl_handler_test, CtrlCAtAnyMomentOfTheShutdownIsSafe) {
    const std::string banner = "kelvad version 3.7.0.0\n\n";
    constexpr int rounds = 12;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        spawn_options options;
        options.environment = {{"OSTREL_DEVICE_DIR", device_dir}};
        options.stderr_path = dir / "kelvad.err";
        child_process kelvad(KELVAD_PROGRAM, {dir / "disk.img"}, options);
        ASSERT_TRUE(kelvad.wait_for_output(banner));
        ASSERT_TRUE(host->wait_for_disk(0, 0, true));
        auto reading = host->submit(0, {0, cdb::read10(1, 8), {}, 8 * block_size});
        while (kelvad.running()) {
            kelvad.signal(SIGINT);
            sched_yield();
        }
        const int code = kelvad.wait_exit();
        EXPECT_TRUE(code == 0 || code == 128 + SIGINT) << "exit " << code << ": " << read_file(dir / "kelvad.err");
        EXPECT_EQ(read_file(dir / "kelvad.err"), "");
        EXPECT_EQ(kelvad.output().compare(0, banner.size(), banner), 0);
        ASSERT_TRUE(reading->wait());
        host->rescan(0);
        ASSERT_TRUE(host->wait_for_disk(0, 0, false));
    }
}

}  // namespace
}  // namespace ostrel::e2e::testing
