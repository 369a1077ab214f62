#include "net/unix_listener.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace ostrel::net {
namespace {

constexpr mode_t folder_mode = 0755;
constexpr int backlog = 64;

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::system_category(), what);
}

sockaddr_un address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() > longest_socket_path)
        fail(ENAMETOOLONG, "socket path " + path + " is " + std::to_string(path.size()) + " bytes, more than the " +
                               std::to_string(longest_socket_path) + " a Unix socket address holds");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

}  // namespace

void make_directories(const std::string& folder) {
    for (std::size_t at = 1; at <= folder.size(); ++at) {
        if (at != folder.size() && folder[at] != '/') continue;
        std::string part = folder.substr(0, at);
        if (mkdir(part.c_str(), folder_mode) != 0 && errno != EEXIST) fail(errno, "mkdir " + part);
    }
    struct stat status;
    if (stat(folder.c_str(), &status) != 0) fail(errno, "stat " + folder);
    if (!S_ISDIR(status.st_mode)) fail(ENOTDIR, folder);
}

void check_private_directory(const std::string& folder) {
    struct stat status;
    if (lstat(folder.c_str(), &status) != 0) fail(errno, "stat " + folder);
    if (!S_ISDIR(status.st_mode)) fail(ENOTDIR, folder);
    if (status.st_uid != geteuid() && status.st_uid != 0)
        fail(EPERM, folder + " belongs to user " + std::to_string(status.st_uid) + ", not to this one or root");
    if (status.st_mode & (S_IWGRP | S_IWOTH)) fail(EPERM, folder + " may be written by other users (chmod go-w it)");
}

bool socket_is_live(const std::string& path) {
    sockaddr_un address;
    try {
        address = address_of(path);
    } catch (const std::system_error&) {
        return false;
    }
    const unique_fd probe(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe) return false;
    // A live listener accepts the connection into its backlog; the probe
    // then closes at once, which a host takes as a peer that went away.
    return connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno == EAGAIN;
}

void remove_stale_sockets(const std::string& folder) {
    DIR* listing = opendir(folder.c_str());
    if (listing == nullptr) return;
    while (dirent* entry = readdir(listing)) {
        std::string path = folder + "/" + entry->d_name;
        struct stat status;
        if (lstat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode) && !socket_is_live(path))
            unlink(path.c_str());
    }
    closedir(listing);
}

unique_fd listen_at(const std::string& path, const socket_access& others) {
    const sockaddr_un address = address_of(path);
    struct stat status;
    if (lstat(path.c_str(), &status) == 0) {
        if (!S_ISSOCK(status.st_mode)) fail(EEXIST, path + " is not a socket");
        if (socket_is_live(path)) fail(EADDRINUSE, "another host serves " + path);
        unlink(path.c_str());
    }
    unique_fd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) fail(errno, "socket");
    if (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        fail(error, "bind " + path);
    }
    // Restricted before it listens: nobody connects while it is open to all.
    try {
        restrict_socket(path, others);
    } catch (const std::system_error&) {
        unlink(path.c_str());
        throw;
    }
    if (listen(listener.get(), backlog) != 0) {
        int error = errno;
        unlink(path.c_str());
        fail(error, "listen " + path);
    }
    return listener;
}

}  // namespace ostrel::net
