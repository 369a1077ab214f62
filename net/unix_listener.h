// Listening Unix stream sockets at paths in the device directory: creating
// one, and telling a live one from a stale one left by a
// host that died.
#pragma once

#include <sys/un.h>

#include <cstddef>
#include <string>

#include "net/socket_access.h"
#include "net/unique_fd.h"

namespace ostrel::net {

// The longest path a Unix socket can be bound at (sun_path less its zero).
inline constexpr std::size_t longest_socket_path = sizeof(sockaddr_un::sun_path) - 1;

// Creates the folder and its parents (mode 0755) as needed; throws
// std::system_error on failure.
void make_directories(const std::string& folder);

// Throws std::system_error (EPERM) when users other than the owner may
// create or replace entries in `folder`, or when it belongs to someone
// other than this process's user or root: whoever can write there could put
// a socket of their own where clients look for ours.
void check_private_directory(const std::string& folder);

// True when a process accepts connections at `path`.
bool socket_is_live(const std::string& path);

// Removes every socket directly in `folder` that nobody listens on.
void remove_stale_sockets(const std::string& folder);

// A non-blocking listening socket bound at `path`, which only this user,
// root and `others` may connect to (restrict_socket); the host still judges
// each peer by its credentials. A stale socket at the path is replaced; a
// live one is not. Throws std::system_error.
// Withdrawing it is removing the path (the socket closes with its owner).
unique_fd listen_at(const std::string& path, const socket_access& others = {});

}  // namespace ostrel::net
