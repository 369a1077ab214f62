// One thread that accepts connections on a set of listening sockets and hands
// each to the listener's handler, until stopped. Listeners may come and go
// while it runs (a device interface is published and withdrawn at the
// driver's pace).
//
// When accept fails (for want of descriptors, EMFILE, most often), the
// connection stays in the backlog and the listener stays readable, so the
// same accept would fail again at once: the server leaves its listeners
// alone for accept_pause instead, then tries again.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "net/unique_fd.h"
#include "net/wake_event.h"

namespace ostrel::net {

// How a socket_server treats its connections and spends its waits.
struct server_settings {
    // Accepted sockets are non-blocking (else blocking); close-on-exec always.
    bool non_blocking_connections = false;
    // Runs on the server's thread before each wait: to let go of what
    // ended since the last one.
    std::function<void()> between_waits;
    // The longest wait: between_waits runs at least this often.
    // Zero: only when a connection or a change wakes the server.
    std::chrono::milliseconds housekeeping_period{0};
    // How long the listeners rest after a failed accept.
    std::chrono::milliseconds accept_pause{100};
    // Told of each failed accept but the harmless ones (EAGAIN, EINTR,
    // a peer that went before it was accepted), with errno.
    std::function<void(int error)> on_accept_error;
};

class socket_server {
public:
    using listener_id = std::uint64_t;
    // Runs on the server's thread; owns the connection from then on.
    using connection_handler = std::function<void(unique_fd connection)>;

    explicit socket_server(server_settings how = {});
    ~socket_server();  // stops
    socket_server(const socket_server&) = delete;
    socket_server& operator=(const socket_server&) = delete;

    // Any thread, before or after start, from a handler too. The server owns
    // `listener` (made non-blocking here) and closes it when it is removed
    // or the server stops.
    listener_id add_listener(unique_fd listener, connection_handler handler);
    // Any thread; does not wait. No accept on it begins once this returns,
    // but a connection it has just accepted may still reach the handler. Its
    // descriptor is closed on the server's thread, never while it may be
    // polled.
    void remove_listener(listener_id id);

    // Starts the thread; throws std::system_error when it cannot.
    void start();
    // Waits for a handler that runs to return, then closes every listener.
    // Not from a handler.
    void stop();

private:
    struct listener {
        unique_fd socket;
        connection_handler handler;
    };
    using listener_map = std::map<listener_id, listener>;
    using clock = std::chrono::steady_clock;

    void serve();
    bool accepting(listener_id id) const;
    // False: accept failed; the server pauses.
    bool accept_from(listener_id id, int socket, const connection_handler& handler);

    const server_settings settings_;
    wake_event wake_;
    mutable std::mutex mutex_;
    bool stopping_ = false;
    listener_id next_id_ = 1;
    listener_map listeners_;
    // Taken out of listeners_, with their handlers, which the server's
    // thread may be calling: it lets go of them before its next wait.
    std::vector<listener_map::node_type> removed_;
    std::thread thread_;
};

}  // namespace ostrel::net
