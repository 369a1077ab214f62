// What the socket tests share: a loopback listener, a client of it, and a
// wait for something another thread does.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <system_error>
#include <thread>

#include "net/tcp_listener.h"
#include "net/unique_fd.h"

namespace ostrel::net::testing {

using namespace std::chrono_literals;

// Long enough for a loaded machine; a passing test never waits this long.
inline constexpr std::chrono::seconds patience{10};

inline bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

inline unique_fd loopback_listener() { return listen_tcp("127.0.0.1", 0, false); }

// A socket not yet connected, and connecting it to a loopback port.
inline unique_fd tcp_socket() { return unique_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

inline bool connect_to(int socket, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

inline unique_fd client_of(std::uint16_t port) {
    unique_fd client = tcp_socket();
    EXPECT_TRUE(connect_to(client.get(), port)) << "connect to port " << port;
    return client;
}

// Nobody listens at the port any more: it can be bound again. (A connect
// would not tell: until the listener closes, it fills the backlog and then
// blocks.)
inline bool port_is_free(std::uint16_t port) {
    try {
        listen_tcp("127.0.0.1", port, false);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// The next byte from `socket`, or -1 when none comes in time.
inline int byte_from(int socket) {
    pollfd watched{socket, POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) != 1) return -1;
    unsigned char byte = 0;
    return ::recv(socket, &byte, 1, 0) == 1 ? byte : -1;
}

}  // namespace ostrel::net::testing
