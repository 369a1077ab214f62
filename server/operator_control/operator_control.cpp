#include "server/operator_control/operator_control.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "net/socket_server.h"
#include "net/unix_listener.h"
#include "server/operator_control/control_command.h"
#include "server/operator_control/control_execution.h"

namespace ostrel_host {
namespace {

// A request longer than this is no command of ours (a data-out of 2 MiB
// in hex is the longest an operator needs).
constexpr std::size_t longest_request = 4 * 1024 * 1024 + 4096;
// A peer that sends its command slower than this is dropped.
constexpr int request_timeout_ms = 5000;

// The arguments, each ended by a zero byte, then an empty one; false when
// the request is cut short, too long or too slow.
bool read_request(int socket, std::vector<std::string>& arguments) {
    std::string received;
    char chunk[4096];
    for (;;) {
        // Complete once it ends in an empty argument: "...\0\0", or "\0" alone.
        if (received.size() == 1 && received[0] == '\0') break;
        if (received.size() >= 2 && received[received.size() - 1] == '\0' && received[received.size() - 2] == '\0')
            break;
        if (received.size() > longest_request) return false;
        pollfd watched{socket, POLLIN, 0};
        if (poll(&watched, 1, request_timeout_ms) <= 0) return false;
        ssize_t got = recv(socket, chunk, sizeof chunk, 0);
        if (got <= 0) return false;
        received.append(chunk, static_cast<std::size_t>(got));
    }
    for (std::size_t at = 0; at < received.size() && received[at] != '\0';) {
        std::size_t end = received.find('\0', at);
        arguments.push_back(received.substr(at, end - at));
        at = end + 1;
    }
    return true;
}

void send_all(int socket, const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        ssize_t sent = send(socket, text.data() + at, text.size() - at, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;  // the operator went away; nothing to tell anyone
        at += static_cast<std::size_t>(sent);
    }
}

}  // namespace

std::string control_socket_path(const std::string& device_dir) {
    return device_dir + "/control";
}

class operator_control::implementation {
public:
    implementation(operated_host& host, std::string socket_path, ostrel::net::peer_admission admission)
        : host_(host), path_(std::move(socket_path)), admission_(std::move(admission)) {}

    void start() {
        if (listening_) return;
        ostrel::net::make_directories(path_.substr(0, path_.rfind('/')));
        server_.add_listener(ostrel::net::listen_at(path_), [this](ostrel::net::unique_fd client) {
            // One command at a time, on the server's thread.
            answer(client.get());
        });
        listening_ = true;
        server_.start();
    }

    void stop() {
        if (!listening_) return;
        server_.stop();
        unlink(path_.c_str());
        listening_ = false;
    }

    outcome execute(const std::vector<std::string>& arguments) {
        control_outcome result = execute_control(host_, arguments);
        return {result.code, std::move(result.text)};
    }

private:
    void answer(int client) {
        std::vector<std::string> arguments;
        if (!admission_.admits_peer_of(client)) {
            send_all(client, std::to_string(control_failed) + "\nnot admitted: run as root or as an admitted user\n");
            return;
        }
        if (!read_request(client, arguments)) return;
        outcome result = execute(arguments);
        send_all(client, std::to_string(result.code) + "\n" + result.text);
    }

    operated_host& host_;
    const std::string path_;
    const ostrel::net::peer_admission admission_;
    bool listening_ = false;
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

}  // namespace ostrel_host
