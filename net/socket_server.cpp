/*
 * One thread polls a wake event together with the listening sockets and accepts from each ready
 * one until its backlog is empty. Other threads change the listeners or the stop flag under the
 * mutex, then signal the event so that a waiting poll notices. Each round takes a snapshot under
 * the lock, then polls and calls handlers without it. Removed listeners are destroyed only between
 * rounds, which keeps the snapshot's descriptors and handler pointers valid.
 */
#include "net/socket_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <exception>
#include <system_error>

namespace ostrel::net {
namespace {

void make_non_blocking(int socket) {
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags < 0 || ::fcntl(socket, F_SETFL, flags | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::system_category(), "fcntl O_NONBLOCK");
}

}  // namespace

socket_server::socket_server(server_settings how) : settings_(std::move(how)) {}

socket_server::~socket_server() {
    stop();
}

socket_server::listener_id socket_server::add_listener(unique_fd listener, connection_handler handler) {
    // accept_from loops until EAGAIN; on a blocking socket its last accept would hang the thread.
    make_non_blocking(listener.get());
    listener_id id;
    {
        std::lock_guard lock(mutex_);
        id = next_id_++;
        listeners_.emplace(id, socket_server::listener{std::move(listener), std::move(handler)});
    }
    wake_.signal();
    return id;
}

void socket_server::remove_listener(listener_id id) {
    {
        std::lock_guard lock(mutex_);
        auto found = listeners_.find(id);
        if (found == listeners_.end()) return;
        // Extracting the node leaves the listener at the same address, so a handler pointer that
        // serve holds still works.
        removed_.push_back(listeners_.extract(found));
    }
    wake_.signal();
}

void socket_server::start() {
    std::lock_guard lock(mutex_);
    if (thread_.joinable()) return;
    stopping_ = false;
    thread_ = std::thread([this] { serve(); });
}

void socket_server::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.signal();
    // Joined without the mutex, which serve needs in order to see stopping_; holding it here would
    // deadlock.
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    listeners_.clear();
    removed_.clear();
}

bool socket_server::accepting(listener_id id) const {
    std::lock_guard lock(mutex_);
    // Checking stopping_ too lets stop end the accept loop of a listener whose backlog keeps
    // filling.
    return !stopping_ && listeners_.count(id) != 0;
}

void socket_server::serve() {
    std::vector<pollfd> watched;
    // Stay valid until this thread lets go of removed_ listeners.
    std::vector<std::pair<listener_id, const connection_handler*>> handlers;
    clock::time_point paused_until{};
    for (;;) {
        if (settings_.between_waits) settings_.between_waits();
        const clock::time_point now = clock::now();
        const bool paused = now < paused_until;
        // Both vectors share their indexes; slot 0 is the wake event, which has no handler.
        watched.assign(1, {wake_.fd(), POLLIN, 0});
        handlers.assign(1, {0, nullptr});
        std::vector<listener_map::node_type> gone;  // closed and destroyed outside the lock
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            // Taken before the new snapshot is built, so nothing polled this round belongs to a
            // listener about to be destroyed.
            gone.swap(removed_);
            if (!paused)
                for (const auto& [id, entry] : listeners_) {
                    watched.push_back({entry.socket.get(), POLLIN, 0});
                    handlers.emplace_back(id, &entry.handler);
                }
        }
        gone.clear();
        // -1 waits without limit. With a housekeeping period of 1000 ms and 40 ms of pause left,
        // the wait is 40 ms.
        int timeout = -1;
        if (settings_.housekeeping_period.count() > 0)
            timeout = static_cast<int>(settings_.housekeeping_period.count());
        if (paused) {
            // Rounded up: 0.4 ms cut to 0 would make poll return at once and spin until the pause
            // ends.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(paused_until - now).count();
            timeout = timeout < 0 ? static_cast<int>(left) : std::min(timeout, static_cast<int>(left));
        }
        if (::poll(watched.data(), watched.size(), timeout) < 0) {
            // EINTR: look again. Anything else (ENOMEM) is a shortage too.
            if (errno != EINTR) paused_until = clock::now() + settings_.accept_pause;
            continue;
        }
        if (watched[0].revents != 0) wake_.drain();
        for (std::size_t i = 1; i < watched.size(); ++i) {
            // Error conditions count as well as readiness; the accept then reports what is wrong.
            if (watched[i].revents == 0) continue;
            if (!accept_from(handlers[i].first, watched[i].fd, *handlers[i].second)) {
                paused_until = clock::now() + settings_.accept_pause;
                // Listeners not yet reached lose nothing: their connections wait in the backlog
                // until after the pause.
                break;
            }
        }
    }
}

bool socket_server::accept_from(listener_id id, int socket, const connection_handler& handler) {
    const int flags = SOCK_CLOEXEC | (settings_.non_blocking_connections ? SOCK_NONBLOCK : 0);
    // The descriptor stays open until this thread's next wait, even if the
    // listener is removed meanwhile; only its handler may not be called for
    // an accept begun after that.
    while (accepting(id)) {
        const int connection = ::accept4(socket, nullptr, nullptr, flags);
        if (connection >= 0) {
            try {
                // The mutex is not held, so a handler may add or remove listeners.
                handler(unique_fd(connection));
            } catch (const std::exception&) {
                // What a handler could not get for one connection (memory,
                // descriptors, a thread) ends that connection only.
            }
            continue;
        }
        const int error = errno;
        // A peer that went before it was accepted leaves nothing to do.
        if (error == EINTR || error == ECONNABORTED) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) return true;
        if (settings_.on_accept_error) settings_.on_accept_error(error);
        return false;
    }
    // Being removed or stopped is no failure, so it brings no pause.
    return true;
}

}  // namespace ostrel::net
