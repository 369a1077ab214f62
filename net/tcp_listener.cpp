/*
 * Opens a listening TCP socket in three stages: parse the numeric address, create the socket, then
 * bind and listen. Each failure throws, and the descriptor's owner closes it on the way out.
 * bound_port reads back the port the kernel chose when 0 was asked for.
 */
#include "net/tcp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace ostrel::net {
namespace {

constexpr int backlog = 64;

}  // namespace

unique_fd listen_tcp(const std::string& host, std::uint16_t port, bool ipv6) {
    // Large and aligned enough for either family; the branches below set the matching length and
    // the place for the parsed address.
    sockaddr_storage address{};
    socklen_t length;
    void* numeric;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(port);
        numeric = &a->sin6_addr;
        length = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_port = htons(port);
        numeric = &a->sin_addr;
        length = sizeof(sockaddr_in);
    }
    // Host names are not looked up, so "localhost" fails. Text that does not parse leaves errno
    // unset, hence the fixed EINVAL.
    if (::inet_pton(address.ss_family, host.c_str(), numeric) != 1)
        throw std::system_error(EINVAL, std::generic_category(), "TCP address " + host);

    unique_fd listener(::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) throw std::system_error(errno, std::generic_category(), "TCP socket");
    const int on = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener.get(), backlog) != 0) {
        // Saved first, since building the message could change errno.
        int error = errno;
        throw std::system_error(error, std::generic_category(),
                                "TCP listen on " + host + " port " + std::to_string(port));
    }
    return listener;
}

std::uint16_t bound_port(int socket) {
    sockaddr_storage actual{};
    socklen_t length = sizeof actual;
    ::getsockname(socket, reinterpret_cast<sockaddr*>(&actual), &length);
    // The port lies in network byte order in both structures.
    return ntohs(actual.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&actual)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&actual)->sin_port);
}

}  // namespace ostrel::net
