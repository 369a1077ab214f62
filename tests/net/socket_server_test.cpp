// The socket server: which handler gets which connection, listeners that
// come and go, stopping, its housekeeping, and an accept that fails for
// want of descriptors.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <vector>

#include "net/socket_server.h"
#include "net_fixture.h"

namespace ostrel::net::testing {
namespace {

// A handler that answers each connection with one byte, so that the client
// learns which listener took it.
socket_server::connection_handler answering(unsigned char tag, std::atomic<int>& served) {
    return [tag, &served](unique_fd connection) {
        ++served;  // first: once the client has the byte, the count is final
        ::send(connection.get(), &tag, 1, MSG_NOSIGNAL);
    };
}

TEST(socket_server, hands_each_connection_to_the_handler_of_the_listener_it_came_to) {
    socket_server server;
    std::atomic<int> served_a{0}, served_b{0};
    unique_fd a = loopback_listener(), b = loopback_listener();
    const std::uint16_t port_a = bound_port(a.get()), port_b = bound_port(b.get());
    server.add_listener(std::move(a), answering('a', served_a));
    server.add_listener(std::move(b), answering('b', served_b));
    server.start();

    // Several connections to one listener: it accepts until stopped.
    for (std::uint16_t port : {port_a, port_b, port_a, port_a}) {
        unique_fd client = client_of(port);
        EXPECT_EQ(byte_from(client.get()), port == port_a ? 'a' : 'b');
    }
    EXPECT_EQ(served_a.load(), 3);
    EXPECT_EQ(served_b.load(), 1);
}

TEST(socket_server, accepted_sockets_are_close_on_exec_and_block_unless_told_otherwise) {
    for (bool non_blocking : {false, true}) {
        server_settings how;
        how.non_blocking_connections = non_blocking;
        socket_server server(how);
        std::promise<std::pair<int, int>> flags;
        unique_fd listener = loopback_listener();
        const std::uint16_t port = bound_port(listener.get());
        server.add_listener(std::move(listener), [&](unique_fd connection) {
            flags.set_value({::fcntl(connection.get(), F_GETFL), ::fcntl(connection.get(), F_GETFD)});
        });
        server.start();
        unique_fd client = client_of(port);
        auto [status, descriptor] = flags.get_future().get();
        EXPECT_EQ((status & O_NONBLOCK) != 0, non_blocking) << "non_blocking " << non_blocking;
        EXPECT_NE(descriptor & FD_CLOEXEC, 0) << "non_blocking " << non_blocking;
    }
}

TEST(socket_server, a_listener_added_while_it_runs_is_served_and_one_removed_is_closed) {
    socket_server server;
    server.start();
    std::atomic<int> served{0};
    unique_fd listener = loopback_listener();
    const std::uint16_t port = bound_port(listener.get());
    const auto id = server.add_listener(std::move(listener), answering('x', served));
    {
        unique_fd client = client_of(port);
        EXPECT_EQ(byte_from(client.get()), 'x');
    }

    server.remove_listener(id);
    // Closed on the server's thread, which nothing else wakes: soon nobody
    // listens at the port.
    EXPECT_TRUE(eventually([&] { return port_is_free(port); }));
    EXPECT_EQ(served.load(), 1);
}

TEST(socket_server, stop_waits_for_a_running_handler_and_then_closes_the_listeners) {
    socket_server server;
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    unique_fd listener = loopback_listener();
    const std::uint16_t port = bound_port(listener.get());
    server.add_listener(std::move(listener), [&](unique_fd) {
        entered.set_value();
        released.wait();
    });
    server.start();
    unique_fd client = client_of(port);
    entered.get_future().wait();

    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        server.stop();
        stopped = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(stopped.load()) << "stop returned while a handler ran";
    release.set_value();
    stopper.join();

    EXPECT_TRUE(port_is_free(port)) << "stop left the listener open";
}

TEST(socket_server, between_waits_runs_at_the_period_or_else_only_when_something_wakes_the_server) {
    {
        std::atomic<int> runs{0};
        server_settings how;
        how.between_waits = [&] { ++runs; };
        how.housekeeping_period = 5ms;
        socket_server server(how);
        server.start();
        EXPECT_TRUE(eventually([&] { return runs.load() >= 3; }));
    }
    {
        std::atomic<int> runs{0};
        server_settings how;
        how.between_waits = [&] { ++runs; };
        socket_server server(how);
        server.start();
        ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(runs.load(), 1) << "no period: nothing should have woken the server";
        std::atomic<int> served{0};
        server.add_listener(loopback_listener(), answering('x', served));
        EXPECT_TRUE(eventually([&] { return runs.load() == 2; }));
    }
}

// The process's descriptors, all taken until release(): the next accept
// fails with EMFILE. The limit is lowered only as far as needed, and put
// back.
class descriptors_exhausted {
public:
    descriptors_exhausted() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowest_free = ::dup(STDERR_FILENO);
        ::close(lowest_free);
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(lowest_free) + spare;
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) taken_.emplace_back(fd);
        error_ = errno;
    }
    ~descriptors_exhausted() { release(); }
    int error() const { return error_; }
    void release() {
        taken_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    static constexpr rlim_t spare = 16;
    rlimit saved_{};
    std::vector<unique_fd> taken_;
    int error_ = 0;
};

TEST(socket_server, an_accept_without_descriptors_pauses_instead_of_spinning_and_the_connection_is_served_later) {
    constexpr auto pause = 50ms;
    constexpr auto watched = 500ms;
    std::mutex mutex;
    std::vector<int> errors;
    server_settings how;
    how.accept_pause = pause;
    how.on_accept_error = [&](int error) {
        std::lock_guard lock(mutex);
        errors.push_back(error);
    };
    socket_server server(how);
    std::atomic<int> served{0};
    unique_fd listener = loopback_listener();
    const std::uint16_t port = bound_port(listener.get());
    server.add_listener(std::move(listener), answering('x', served));
    server.start();

    unique_fd client = tcp_socket();  // made before the descriptors run out
    {
        descriptors_exhausted exhausted;
        ASSERT_EQ(exhausted.error(), EMFILE);
        ASSERT_TRUE(connect_to(client.get(), port));  // into the backlog; the accept fails
        std::this_thread::sleep_for(watched);
        exhausted.release();
    }
    {
        std::lock_guard lock(mutex);
        ASSERT_FALSE(errors.empty()) << "the accept never failed: the test proved nothing";
        for (int error : errors) EXPECT_EQ(error, EMFILE);
        // One failure per pause, give or take; a server that polls again at
        // once fails thousands of times.
        EXPECT_LE(errors.size(), static_cast<std::size_t>(watched / pause) + 5);
    }
    // Once descriptors are free again, the connection that waited is served.
    EXPECT_EQ(byte_from(client.get()), 'x');
    EXPECT_EQ(served.load(), 1);
}

}  // namespace
}  // namespace ostrel::net::testing
