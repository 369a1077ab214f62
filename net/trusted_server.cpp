#include "net/trusted_server.h"

#include <sys/socket.h>
#include <sys/stat.h>

namespace ostrel::net {
namespace {

std::string parent_of(const std::string& directory) {
    std::string parent = directory;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    const auto slash = parent.rfind('/');
    if (slash == std::string::npos) return ".";
    parent.erase(slash == 0 ? 1 : slash);
    return parent;
}

}  // namespace

server_judgement judge_server(int connected_socket, const std::string& directory) {
    server_judgement judged;
    ucred server{};
    socklen_t length = sizeof server;
    if (getsockopt(connected_socket, SOL_SOCKET, SO_PEERCRED, &server, &length) != 0 || length != sizeof server)
        return judged;
    judged.known = true;
    judged.server_uid = server.uid;
    struct stat found;
    if (stat(directory.c_str(), &found) == 0 && S_ISDIR(found.st_mode)) {
        judged.directory_found = true;
        judged.directory_owner = found.st_uid;
    }
    struct stat parent;
    judged.directory_replaceable = stat(parent_of(directory).c_str(), &parent) != 0 ||
                                   ((parent.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (parent.st_mode & S_ISVTX) == 0);
    judged.trusted = server.uid == 0 ||
                     (judged.directory_found && !judged.directory_replaceable && judged.directory_owner == server.uid);
    return judged;
}

}  // namespace ostrel::net
