#include "tests/e2e/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>

extern char** environ;

namespace ostrel::e2e::testing {

child_process::child_process(const std::string& program, const std::vector<std::string>& arguments,
                             spawn_options options) {
    // Everything the child needs is built before fork: between fork and
    // exec only async-signal-safe calls are allowed in a threaded parent.
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        auto equals = text.find('=');
        if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& name : options.unset) environment.erase(name);
    for (const auto& [name, value] : options.environment) environment[name] = value;
    std::vector<std::string> environment_text;
    for (const auto& [name, value] : environment) environment_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& text : environment_text) envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> argument_text{program};
    argument_text.insert(argument_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : argument_text) argv.push_back(text.data());
    argv.push_back(nullptr);

    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    int error_fd = -1;
    if (!options.stderr_path.empty())
        error_fd = open(options.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (options.output_unread) {
        close(pipe_fds[0]);
        pipe_fds[0] = -1;
    }
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        dup2(pipe_fds[1], STDOUT_FILENO);
        if (options.capture_stderr) dup2(pipe_fds[1], STDERR_FILENO);
        else if (error_fd >= 0) dup2(error_fd, STDERR_FILENO);
        // Its own process group: a terminal's Ctrl+C reaches the test only.
        setpgid(0, 0);
        if (options.group && setgid(*options.group) != 0) _exit(126);
        if (options.user && (setgroups(0, nullptr) != 0 || setuid(*options.user) != 0)) _exit(126);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(pipe_fds[1]);
    if (error_fd >= 0) close(error_fd);
    output_fd_ = pipe_fds[0];
}

child_process::~child_process() {
    if (!status_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        wait_exit();
    }
    if (output_fd_ >= 0) close(output_fd_);
}

bool child_process::read_some(std::chrono::steady_clock::time_point deadline) {
    if (output_fd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd readable{output_fd_, POLLIN, 0};
    int ready = poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return false;
    char chunk[4096];
    ssize_t got = read(output_fd_, chunk, sizeof chunk);
    if (got <= 0) {
        close(output_fd_);
        output_fd_ = -1;
        return false;
    }
    output_.append(chunk, static_cast<std::size_t>(got));
    return true;
}

bool child_process::wait_for_output(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + hang_limit;
    while (output_.find(text) == std::string::npos)
        if (!read_some(deadline)) return output_.find(text) != std::string::npos;
    return true;
}

void child_process::signal(int number) {
    if (!status_) kill(pid_, number);
}

int child_process::wait_exit() {
    if (!status_) {
        // The whole output first: the child may block on a full pipe.
        const auto deadline = std::chrono::steady_clock::now() + hang_limit;
        while (read_some(deadline)) {
        }
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return *status_;
}

bool child_process::running() {
    if (status_) return false;
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done != pid_) return true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

run_result run_to_end(const std::string& program, const std::vector<std::string>& arguments,
                      spawn_options options) {
    const std::string error_path = options.stderr_path;
    child_process child(program, arguments, std::move(options));
    int code = child.wait_exit();
    return {code, child.output(), error_path.empty() ? std::string() : read_file(error_path)};
}

temp_dir::temp_dir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrel-e2e.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    chmod(path_.c_str(), 0755);
}

temp_dir::~temp_dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::optional<std::pair<uid_t, gid_t>> unprivileged_account() {
    if (const passwd* entry = getpwnam("nobody")) return std::make_pair(entry->pw_uid, entry->pw_gid);
    return std::nullopt;
}

std::string runnable_copy(const temp_dir& dir, const std::string& program) {
    const std::string copy = dir / std::filesystem::path(program).filename().string();
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(copy, std::filesystem::perms(0755));
    return copy;
}

std::string read_file(const std::string& path) {
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char chunk[4096];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(got));
    close(fd);
    return text;
}

std::vector<std::uint8_t> read_file_range(const std::string& path, std::uint64_t offset, std::size_t length) {
    std::vector<std::uint8_t> bytes(length);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    ssize_t got = pread(fd, bytes.data(), length, static_cast<off_t>(offset));
    close(fd);
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
}

}  // namespace ostrel::e2e::testing
