// A listening TCP socket at a numeric address (the iSCSI portal).
#pragma once

#include <cstdint>
#include <string>

#include "net/unique_fd.h"

namespace ostrel::net {

// Binds `host` (numeric IPv4, or IPv6 when `ipv6`, without brackets) and
// `port` (0: any free one) with SO_REUSEADDR, and listens. Throws
// std::system_error: EINVAL when the host is no such address, else the
// error of socket, bind or listen.
unique_fd listen_tcp(const std::string& host, std::uint16_t port, bool ipv6);

// The port the socket is bound to.
std::uint16_t bound_port(int socket);

}  // namespace ostrel::net
