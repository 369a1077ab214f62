// CreateFileW on a device interface asks only a host run by root or by the
// owner of the device directory: anyone else listening on the socket is
// refused before it is sent anything.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "platform/shared/nt_status_values.h"
#include "platform/transport/device_frames.h"
#include "test_support.h"

namespace ostrel::platform::testing {

namespace {


// What the fake host's exit code says.
enum served : int { sent_an_open = 0, sent_nothing = 1, server_failed = 2 };

struct account {
    uid_t uid;
    gid_t gid;
};

std::optional<account> unprivileged_account() {
    if (const passwd* entry = getpwnam("nobody")) return account{entry->pw_uid, entry->pw_gid};
    return std::nullopt;
}

bool read_all(int fd, void* data, std::size_t size) {
    auto* at = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = read(fd, at, size);
        if (got <= 0) return false;
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

// A host in a child process, run as `who`: it listens at `path`, says so on
// `ready`, takes one connection and answers its open with STATUS_DEVICE_BUSY,
// which no check of the opener's own gives. Ends with a `served` code.
[[noreturn]] void serve_one_open(const std::string& path, account who, int ready) {
    if (who.uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(who.gid, who.gid, who.gid) != 0 ||
                         setresuid(who.uid, who.uid, who.uid) != 0))
        _exit(server_failed);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0 || write(ready, "x", 1) != 1)
        _exit(server_failed);
    const int client = accept(listener, nullptr, nullptr);
    if (client < 0) _exit(server_failed);
    ostrel::transport::device_frames::open_header open{};
    if (!read_all(client, &open, sizeof open)) _exit(sent_nothing);
    if (open.magic != ostrel::transport::device_frames::open_magic) _exit(server_failed);
    const ostrel::transport::device_frames::reply_header reply{ostrel::transport::device_frames::reply_magic, ostrel::nt_status_values::device_busy,
                                            ostrel::transport::device_frames::open_reply_id, 0, 0, 0};
    if (write(client, &reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) _exit(server_failed);
    char rest;
    while (read(client, &rest, 1) > 0) {
    }
    _exit(sent_an_open);
}

void wake(const std::string& path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    (void)connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    close(fd);
}

TEST(device_open, only_a_host_run_by_root_or_the_device_directory_owner_is_asked) {
    const auto other = unprivileged_account();
    if (geteuid() != 0 || !other) GTEST_SKIP() << "needs root and an unprivileged account to run a host as";
    const account root{0, 0};
    struct host_case {
        const char* name;
        account host;             // who listens on the socket
        account directory_owner;  // who owns the device directory
        DWORD expected;
        served seen;
    } cases[] = {
        {"a host run by root", root, root, ERROR_BUSY, sent_an_open},
        {"a host run by the owner of the device directory", *other, *other, ERROR_BUSY, sent_an_open},
        {"a host run by root in a directory another user owns", root, *other, ERROR_BUSY, sent_an_open},
        {"a listener run by another user", *other, root, ERROR_ACCESS_DENIED, sent_nothing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        no_faults clean;
        temp_dir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // the unprivileged host reaches its folder
        const std::string device_dir = dir.path("dev");
        const std::string class_dir = device_dir + "/{d0a8d1c3-7f52-4e61-9b1a-36c0f0e5a001}";
        ASSERT_EQ(mkdir(device_dir.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(class_dir.c_str(), 0755), 0);
        ASSERT_EQ(chown(device_dir.c_str(), c.directory_owner.uid, c.directory_owner.gid), 0);
        ASSERT_EQ(chown(class_dir.c_str(), c.host.uid, c.host.gid), 0);  // the host creates it
        const std::string socket_path = class_dir + "/adapter0";

        int ready[2];
        ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
        const pid_t host = fork();
        if (host == 0) serve_one_open(socket_path, c.host, ready[1]);
        close(ready[1]);
        char listening = 0;
        const bool started = read(ready[0], &listening, 1) == 1;
        close(ready[0]);

        DWORD error = ERROR_SUCCESS;
        if (started) {
            const std::wstring wide(socket_path.begin(), socket_path.end());
            handle_guard device(CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                            FILE_FLAG_OVERLAPPED, nullptr));
            error = device.get() == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        }
        // A host that was never reached still waits for its connection.
        wake(socket_path);
        int status = 0;
        waitpid(host, &status, 0);
        ASSERT_TRUE(started && WIFEXITED(status) && WEXITSTATUS(status) != server_failed)
            << "the fake host could not serve";
        EXPECT_EQ(error, c.expected);
        EXPECT_EQ(WEXITSTATUS(status), c.seen) << "0: the host was sent the open, 1: it was sent nothing";
    }
}

}  // namespace

}  // namespace ostrel::platform::testing
