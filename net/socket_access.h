// Who the kernel lets connect to a listening Unix socket: connect() needs
// write permission on the socket's file. The host's sockets are its user's
// alone (mode 0600; root passes any mode), with an access list entry for
// each user and group it was told to admit, so that the file agrees with
// the peer-credential rule and a peer that rule refuses is mostly refused
// by the kernel before the host accepts anything.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ostrel::net {

inline constexpr mode_t private_socket_mode = 0600;

struct socket_access {
    std::vector<uid_t> users;
    std::vector<gid_t> groups;
    bool empty() const { return users.empty() && groups.empty(); }
};

// Sets `path` to private_socket_mode and, when `others` names anyone, a
// POSIX access list granting each of them read and write (the owning group
// and everyone else get nothing). Throws std::system_error, also when the
// file system keeps no access lists (EOPNOTSUPP): then the admitted could
// not connect, and saying so beats serving them nothing.
void restrict_socket(const std::string& path, const socket_access& others);

}  // namespace ostrel::net
