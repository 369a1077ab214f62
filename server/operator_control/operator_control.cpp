#include "server/operator_control/operator_control.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "net/socket_server.h"
#include "net/unix_listener.h"
#include "server/operator_control/control_command.h"
#include "server/operator_control/control_execution.h"

namespace ostrel::server::operator_control {
namespace {

using clock = std::chrono::steady_clock;

// A request longer than this is no command of ours (a data-out of 2 MiB
// in hex is the longest an operator needs).
constexpr std::size_t longest_request = 4 * 1024 * 1024 + 4096;
// The whole request must arrive within this; a peer that trickles its
// bytes is dropped as surely as a silent one.
constexpr std::chrono::seconds request_time_limit{5};
// The whole answer must be taken within this (the longest, a scsi data-in
// of 2 MiB in hex, takes milliseconds to a client that reads).
constexpr std::chrono::seconds answer_time_limit{10};
// Clients served at once; one more takes the place of a silent one, or is
// told that ctl is busy. Each has a thread of its own, so that a slow one
// holds up nobody else.
constexpr std::size_t most_clients = 8;
// How often the threads of finished clients are let go of, when no new
// client comes to wake the server sooner.
constexpr std::chrono::milliseconds finished_clients_period{1000};

int milliseconds_until(clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on the socket until the deadline; false when it passed.
bool wait_for(int socket, short events, clock::time_point deadline) {
    for (;;) {
        const int left = milliseconds_until(deadline);
        if (left == 0) return false;
        pollfd watched{socket, events, 0};
        const int ready = poll(&watched, 1, left);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

// The arguments, each ended by a zero byte, then an empty one; false when
// the request is cut short, too long or too slow.
bool read_request(int socket, std::vector<std::string>& arguments, clock::time_point deadline,
                  std::atomic<bool>& heard) {
    std::string received;
    char chunk[4096];
    for (;;) {
        // Complete once it ends in an empty argument: "...\0\0", or "\0" alone.
        if (received.size() == 1 && received[0] == '\0') break;
        if (received.size() >= 2 && received[received.size() - 1] == '\0' && received[received.size() - 2] == '\0')
            break;
        if (received.size() > longest_request) return false;
        if (!wait_for(socket, POLLIN, deadline)) return false;
        ssize_t got = recv(socket, chunk, sizeof chunk, 0);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got <= 0) return false;
        heard.store(true, std::memory_order_release);
        received.append(chunk, static_cast<std::size_t>(got));
    }
    for (std::size_t at = 0; at < received.size() && received[at] != '\0';) {
        std::size_t end = received.find('\0', at);
        arguments.push_back(received.substr(at, end - at));
        at = end + 1;
    }
    return true;
}

// Sends until done or the deadline; an operator who went away or reads no
// more loses the rest, and nobody else is told.
void send_all(int socket, const std::string& text, clock::time_point deadline) {
    std::size_t at = 0;
    while (at < text.size()) {
        ssize_t sent = send(socket, text.data() + at, text.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && errno == EAGAIN) {
            if (!wait_for(socket, POLLOUT, deadline)) return;
            continue;
        }
        if (sent <= 0) return;
        at += static_cast<std::size_t>(sent);
    }
}

// Bytes the client sent that its thread has not read yet.
bool has_bytes_waiting(int socket) {
    int waiting = 0;
    return ioctl(socket, FIONREAD, &waiting) == 0 && waiting > 0;
}

// A short answer on the accepting thread, into a socket nothing was sent on
// yet: it fits without waiting, or is lost.
void answer_at_once(int socket, int code, const std::string& text) {
    const std::string answer = std::to_string(code) + "\n" + text;
    [[maybe_unused]] ssize_t sent = send(socket, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

std::string control_socket_path(const std::string& device_dir) {
    return device_dir + "/control";
}

class operator_control::implementation {
public:
    implementation(operated_host& host, std::string socket_path, ostrel::net::peer_admission admission)
        : host_(host), path_(std::move(socket_path)), admission_(std::move(admission)), server_([this] {
              ostrel::net::server_settings how;
              how.non_blocking_connections = true;
              how.between_waits = [this] { let_go_of_finished(); };
              how.housekeeping_period = finished_clients_period;
              return how;
          }()) {}

    void start() {
        if (listening_) return;
        ostrel::net::make_directories(path_.substr(0, path_.rfind('/')));
        server_.add_listener(ostrel::net::listen_at(path_, admission_.as_socket_access()),
                             [this](ostrel::net::unique_fd client) { accepted(std::move(client)); });
        listening_ = true;
        server_.start();
    }

    void stop() {
        if (!listening_) return;
        server_.stop();
        unlink(path_.c_str());
        listening_ = false;
        // Those still reading or sending end now; a command under way runs
        // to its end (each has its own time limit).
        std::list<client> ending;
        {
            std::lock_guard lock(clients_mutex_);
            for (client& each : clients_) shutdown(each.socket.get(), SHUT_RDWR);
            ending.swap(clients_);
        }
        for (client& each : ending) each.thread.join();
    }

    outcome execute(const std::vector<std::string>& arguments) {
        const control::request parsed = control::parse(arguments);
        // A look at the host never waits behind a command that waits for
        // a disk: the operator must see what hangs. The changes, and the
        // commands sent to a disk, run one at a time.
        std::unique_lock lock(execution_mutex_, std::defer_lock);
        if (!only_looks(parsed)) lock.lock();
        control_outcome result = execute_control(host_, parsed);
        return {result.code, std::move(result.text)};
    }

private:
    struct client {
        ostrel::net::unique_fd socket;
        std::thread thread;
        std::atomic<bool> done{false};
        std::atomic<bool> heard{false};  // a byte of its request has come
        bool given_way = false;          // ended for a newcomer; no longer counts
    };

    // Not done and not ended for another: what the bound counts.
    std::size_t clients_served() const {
        std::size_t served = 0;
        for (const client& each : clients_)
            if (!each.given_way && !each.done.load(std::memory_order_acquire)) ++served;
        return served;
    }

    // With every place taken, the client that has waited longest without
    // sending a byte gives way to a newcomer: silent peers, however many
    // and however often they come back, cannot keep the operator out.
    // One that has begun its request keeps its place until its time limit.
    bool make_room() {
        for (client& each : clients_) {
            if (each.given_way || each.done.load(std::memory_order_acquire) ||
                each.heard.load(std::memory_order_acquire) || has_bytes_waiting(each.socket.get()))
                continue;
            each.given_way = true;
            shutdown(each.socket.get(), SHUT_RDWR);  // its thread sees the end at once and finishes
            return true;
        }
        return false;
    }

    // On the server's thread: judged and counted before a thread is made.
    void accepted(ostrel::net::unique_fd socket) {
        if (!admission_.admits_peer_of(socket.get()))
            return answer_at_once(socket.get(), control_failed, "not admitted: run as root or as an admitted user\n");
        std::lock_guard lock(clients_mutex_);
        if (clients_served() >= most_clients && !make_room())
            return answer_at_once(socket.get(), control_failed,
                                  "ctl is busy: " + std::to_string(most_clients) +
                                      " commands are being served; try again\n");
        client& added = clients_.emplace_back();
        added.socket = std::move(socket);
        try {
            added.thread = std::thread([this, &added] {
                answer(added.socket.get(), added.heard);
                // The operator's end reads to the end of the answer: it ends
                // here, and the descriptor goes when the thread is let go of.
                shutdown(added.socket.get(), SHUT_RDWR);
                added.done.store(true, std::memory_order_release);
            });
        } catch (...) {
            clients_.pop_back();  // closes the socket: this client alone goes unserved
            throw;
        }
    }

    void let_go_of_finished() {
        std::list<client> finished;
        {
            std::lock_guard lock(clients_mutex_);
            for (auto at = clients_.begin(); at != clients_.end();) {
                auto next = std::next(at);
                if (at->done.load(std::memory_order_acquire)) finished.splice(finished.end(), clients_, at);
                at = next;
            }
        }
        for (client& each : finished) each.thread.join();
    }

    void answer(int socket, std::atomic<bool>& heard) {
        std::vector<std::string> arguments;
        if (!read_request(socket, arguments, clock::now() + request_time_limit, heard)) return;
        outcome result = execute(arguments);
        send_all(socket, std::to_string(result.code) + "\n" + result.text, clock::now() + answer_time_limit);
    }

    operated_host& host_;
    const std::string path_;
    const ostrel::net::peer_admission admission_;
    bool listening_ = false;
    std::mutex execution_mutex_;
    std::mutex clients_mutex_;
    std::list<client> clients_;
    ostrel::net::socket_server server_;  // last: its thread goes before what it uses
};

operator_control::operator_control(operated_host& host, std::string socket_path, ostrel::net::peer_admission admission)
    : impl_(std::make_unique<implementation>(host, std::move(socket_path), std::move(admission))) {}

operator_control::~operator_control() {
    impl_->stop();
}

void operator_control::start() {
    impl_->start();
}
void operator_control::stop() {
    impl_->stop();
}

operator_control::outcome operator_control::execute(const std::vector<std::string>& arguments) {
    return impl_->execute(arguments);
}

}  // namespace ostrel::server::operator_control
