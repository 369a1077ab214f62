// The layer's entry point and console: control events from signals, the
// byte-writing std::wcout, wide arguments and injections from the
// environment, each seen from outside a child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace ostrel::platform::testing {

namespace {

// A child running the test program, its standard output on a pipe.
class child {
public:
    explicit child(std::vector<std::string> arguments, std::vector<std::string> extra_environment = {}) {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
        arguments.insert(arguments.begin(), PLATFORM_USER_CHILD);
        std::vector<char*> argv;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
        for (auto& e : extra_environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, PLATFORM_USER_CHILD, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(ends[1]);
        output_fd_ = ends[0];
    }
    ~child() {
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (output_fd_ >= 0) close(output_fd_);
    }

    bool started() const { return pid_ > 0; }

    // Reads until the output holds `marker` (true) or ends (false).
    bool read_until(const std::string& marker) {
        while (output_.find(marker) == std::string::npos) {
            char chunk[256];
            ssize_t n = read(output_fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            output_.append(chunk, static_cast<std::size_t>(n));
        }
        return true;
    }

    void signal(int number) { kill(pid_, number); }

    // Waits for the end; returns the wait status, with all output read.
    int finish() {
        read_until("\x01never");
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        return status;
    }

    const std::string& output() const { return output_; }

private:
    pid_t pid_ = -1;
    int output_fd_ = -1;
    bool reaped_ = false;
    std::string output_;
};

struct control_case {
    const char* name;
    int signal;
    std::vector<std::string> handlers;  // "1" returns TRUE, "0" FALSE, in registration order
    std::string expected_calls;         // what the handlers printed, in call order
    bool survives;                      // false: ends by the signal
};

TEST(console_control, signals_reach_the_handlers_as_console_events) {
    const control_case cases[] = {
        {"Ctrl+C handled", SIGINT, {"1"}, "handler 0 event 0\n", true},
        {"Ctrl+C not handled ends the process", SIGINT, {"0"}, "handler 0 event 0\n", false},
        {"SIGQUIT is Ctrl+Break", SIGQUIT, {"1"}, "handler 0 event 1\n", true},
        {"SIGTERM is the close event, which ends the process anyway", SIGTERM, {"1"}, "handler 0 event 2\n", false},
        {"SIGHUP is the close event", SIGHUP, {"0"}, "handler 0 event 2\n", false},
        {"last registered first, until one returns TRUE", SIGINT, {"1", "0", "0"},
         "handler 2 event 0\nhandler 1 event 0\nhandler 0 event 0\n", true},
        {"a TRUE stops the search", SIGINT, {"0", "1"}, "handler 1 event 0\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = {"ctrl"};
        arguments.insert(arguments.end(), c.handlers.begin(), c.handlers.end());
        child program(arguments);
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(program.read_until("ready\n"));
        program.signal(c.signal);
        int status = program.finish();
        std::string calls = program.output().substr(program.output().find("ready\n") + 6);
        if (c.survives) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
            EXPECT_EQ(calls, c.expected_calls + "main woke 0\n");
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << "status " << status;
            EXPECT_EQ(calls, c.expected_calls);
        }
    }
}

TEST(console_stream, wide_characters_up_to_255_are_written_as_bytes_and_flushed_at_exit) {
    child program({"stream"});
    ASSERT_TRUE(program.started());
    int status = program.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(program.output(), std::string("A\xe9\xff?\nend"));
}

// A console write that nobody reads fails quietly, as on Windows, instead
// of ending the program by SIGPIPE, and leaves SIGPIPE as the programs it
// starts expect to find it.
TEST(console_stream, writes_nobody_reads_fail_quietly_and_leave_sigpipe_alone) {
    constexpr int survived_broken_pipe = 3;  // the child's code for: survived, SIGPIPE left as it was
    child program({"broken-pipe"});
    ASSERT_TRUE(program.started());
    int status = program.finish();
    ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == survived_broken_pipe) << "status " << status;
}

TEST(entry_point, arguments_reach_wmain_and_convert_back_to_the_same_bytes) {
    child program({"args", "plain", "caf\xc3\xa9", "\xff\xfe-raw"});
    ASSERT_TRUE(program.started());
    int status = program.finish();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(program.output(), "706c61696e\n636166c3a9\nfffe2d726177\n");
}

TEST(entry_point, faults_are_injected_from_the_environment) {
    child injected({"priority"}, {"OSTREL_FAULTS=SetThreadPriority=5"});
    ASSERT_TRUE(injected.started());
    injected.finish();
    EXPECT_EQ(injected.output(), "error 5\n");
    child plain({"priority"}, {"OSTREL_FAULTS="});
    ASSERT_TRUE(plain.started());
    plain.finish();
    EXPECT_EQ(plain.output(), "ok\n");
}

}  // namespace

}  // namespace ostrel::platform::testing
