// A program of the suite started as a child process: its standard output
// read through a pipe, its end waited for, signals sent to it by its pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::e2e::testing {

// Longest any single wait of the suite may take before it counts as a hang.
// The tests wait on real conditions; this only bounds a failure.
inline constexpr std::chrono::seconds hang_limit{60};

struct spawn_options {
    std::map<std::string, std::string> environment;  // set on top of the test's own
    std::vector<std::string> unset;                  // removed from it
    std::optional<uid_t> user;                       // run as this user (and its group)
    std::optional<gid_t> group;
    bool capture_stderr = false;  // merge standard error into the captured output
    std::string stderr_path;      // else, when set: standard error goes to this file
    bool output_unread = false;   // standard output is a pipe whose reader has gone before the child starts
};

class child_process {
public:
    child_process(const std::string& program, const std::vector<std::string>& arguments, spawn_options options = {});
    ~child_process();  // kills a child that still runs
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;

    pid_t pid() const { return pid_; }

    // Reads until the output contains `text`; false when the child ended
    // (or hang_limit passed) first.
    bool wait_for_output(const std::string& text);
    // Everything read so far; after wait_exit, everything it wrote.
    const std::string& output() const { return output_; }

    void signal(int number);
    // The exit code, or 128 + the signal that ended it.
    int wait_exit();
    bool running();

private:
    bool read_some(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int output_fd_ = -1;
    std::string output_;
    std::optional<int> status_;
};

// Runs a program to its end; the exit code and its output.
struct run_result {
    int code;
    std::string output;
    std::string errors;  // standard error, when spawned with stderr_path
};
run_result run_to_end(const std::string& program, const std::vector<std::string>& arguments,
                      spawn_options options = {});

// A fresh directory for one test, removed with everything in it afterwards.
// Traversable by every user, for the tests that run a program as one.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The uid and gid of an unprivileged account, if the system has one.
std::optional<std::pair<uid_t, gid_t>> unprivileged_account();

// A copy of `program` in `dir` that every account may run: the build tree
// may lie where an unprivileged account cannot enter (a checkout under
// /root), and the tests that run a program as one need it to start.
std::string runnable_copy(const temp_dir& dir, const std::string& program);

std::string read_file(const std::string& path);
std::vector<std::uint8_t> read_file_range(const std::string& path, std::uint64_t offset, std::size_t length);

}  // namespace ostrel::e2e::testing
