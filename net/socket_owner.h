// Who owns the other end of a TCP connection made on this machine: the user
// that created the peer's socket, as the kernel's socket diagnostics tell
// it (NETLINK_SOCK_DIAG, looked up by the connection's addresses and ports).
// A peer on another host, or in another network namespace, has no socket
// here and so no owner.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace ostrel::net {

struct socket_owner {
    std::optional<uid_t> user;  // none: unknown, never to be trusted
    std::string unknown_because;  // why not, when none
};

// The owner of the peer socket of `connected` (a connected TCP socket, IPv4
// or IPv6). Unknown when the kernel has no such socket, when the peer's
// socket belongs to no process any more (closed: the kernel then reports it
// as root's) or when the diagnostics cannot be asked.
socket_owner tcp_peer_owner(int connected);

}  // namespace ostrel::net
