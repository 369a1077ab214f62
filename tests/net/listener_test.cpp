// Listening sockets: TCP at a numeric address, Unix at a path in the device
// directory (replacing a stale socket, never a live one, and only its user,
// root and the admitted may connect), and the sweep of stale sockets.
#include <grp.h>
#include <stdlib.h>  // mkdtemp
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "net/unix_listener.h"
#include "net_fixture.h"

namespace ostrel::net::testing {
namespace {

int error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    return 0;
}

TEST(tcp_listener, port_zero_binds_a_free_port_that_accepts) {
    unique_fd listener = loopback_listener();
    const std::uint16_t port = bound_port(listener.get());
    ASSERT_NE(port, 0);
    unique_fd client = client_of(port);
    EXPECT_GE(unique_fd(::accept(listener.get(), nullptr, nullptr)).get(), 0);
}

TEST(tcp_listener, refuses_what_it_cannot_bind) {
    unique_fd taken = loopback_listener();
    const std::uint16_t taken_port = bound_port(taken.get());
    struct row {
        const char* what;
        std::string host;
        std::uint16_t port;
        bool ipv6;
        int error;
    } rows[] = {
        {"not numeric", "localhost", 0, false, EINVAL},
        {"IPv4 text as IPv6", "127.0.0.1", 0, true, EINVAL},
        {"IPv6 text as IPv4", "::1", 0, false, EINVAL},
        {"port in use", "127.0.0.1", taken_port, false, EADDRINUSE},
    };
    for (const auto& r : rows)
        EXPECT_EQ(error_of([&] { listen_tcp(r.host, r.port, r.ipv6); }), r.error) << r.what;
}

// A fresh device directory for each test, removed with what is left in it.
class unix_listener : public ::testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/ostrel-net-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        folder = name;
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    // A socket file nobody listens on, as a host that died leaves it.
    void leave_stale_socket(const std::string& path) {
        unique_fd left = listen_at(path);
    }
    static bool exists(const std::string& path) {
        struct stat status;
        return ::lstat(path.c_str(), &status) == 0;
    }

    std::string folder;
};

TEST_F(unix_listener, listens_at_the_path_for_its_own_user_and_replaces_only_a_stale_socket) {
    const std::string path = folder + "/dev";
    unique_fd listener = listen_at(path);
    ASSERT_TRUE(listener);
    struct stat status;
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_TRUE(socket_is_live(path));

    // Another host must not take a path that is served.
    EXPECT_EQ(error_of([&] { listen_at(path); }), EADDRINUSE);
    listener.reset();
    EXPECT_FALSE(socket_is_live(path));
    unique_fd again = listen_at(path);  // stale now: replaced
    EXPECT_TRUE(socket_is_live(path));
}

// connect() as another account, in a child that takes on its ids: 0 when
// it connected, else its errno.
int connect_error_as(const std::string& path, uid_t user, gid_t group) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(group) != 0 || ::setuid(user) != 0) ::_exit(255);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 ? 0 : errno);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The kernel refuses whoever the host does not admit before the host hears
// of them; those it admits by user or group get through.
TEST_F(unix_listener, only_the_admitted_users_and_groups_may_connect_besides_its_own_user) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to connect as other accounts";
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    constexpr uid_t peer_user = 65534;
    constexpr gid_t peer_group = 65534;
    constexpr uid_t other_user = 65533;
    constexpr gid_t other_group = 65533;
    struct row {
        const char* what;
        socket_access admitted;
        gid_t peer_in;
        int error;
    } rows[] = {
        {"nobody admitted", {}, peer_group, EACCES},
        {"in the socket's own group, not admitted", {}, 0, EACCES},
        {"the peer's user admitted", {{peer_user}, {}}, peer_group, 0},
        {"the peer's group admitted", {{}, {peer_group}}, peer_group, 0},
        {"another user admitted", {{other_user}, {}}, peer_group, EACCES},
        {"another group admitted", {{}, {other_group}}, peer_group, EACCES},
        {"users and groups admitted, twice over", {{other_user, peer_user, other_user}, {other_group, other_group}},
         peer_group, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const std::string path = folder + "/dev";
        unique_fd listener = listen_at(path, r.admitted);
        EXPECT_EQ(connect_error_as(path, peer_user, r.peer_in), r.error);
        EXPECT_TRUE(socket_is_live(path)) << "its own user (root here) connects";
        listener.reset();
        ASSERT_EQ(::unlink(path.c_str()), 0);
    }
}

TEST_F(unix_listener, refuses_a_path_that_is_no_socket_or_too_long) {
    const std::string file = folder + "/file";
    std::ofstream(file) << "not a socket";
    EXPECT_EQ(error_of([&] { listen_at(file); }), EEXIST);
    EXPECT_TRUE(exists(file)) << "a file that is no socket is left alone";
    EXPECT_EQ(error_of([&] { listen_at(folder + "/" + std::string(sizeof(sockaddr_un::sun_path), 'x')); }),
              ENAMETOOLONG);
}

TEST_F(unix_listener, the_sweep_removes_stale_sockets_and_leaves_the_rest) {
    const std::string stale = folder + "/stale", live = folder + "/live", file = folder + "/file";
    leave_stale_socket(stale);
    unique_fd listener = listen_at(live);
    std::ofstream(file) << "not a socket";
    remove_stale_sockets(folder);
    EXPECT_FALSE(exists(stale));
    EXPECT_TRUE(exists(live));
    EXPECT_TRUE(socket_is_live(live));
    EXPECT_TRUE(exists(file));
}

TEST_F(unix_listener, make_directories_creates_the_parents_and_refuses_a_file_in_the_way) {
    EXPECT_EQ(error_of([&] { make_directories(folder + "/a/b/c"); }), 0);
    struct stat status;
    ASSERT_EQ(::stat((folder + "/a/b/c").c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(error_of([&] { make_directories(folder + "/a/b/c"); }), 0) << "an existing folder is fine";
    std::ofstream(folder + "/plain") << "x";
    EXPECT_EQ(error_of([&] { make_directories(folder + "/plain"); }), ENOTDIR);
}

}  // namespace
}  // namespace ostrel::net::testing
