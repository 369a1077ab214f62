#include "net/trusted_server.h"

#include <sys/socket.h>
#include <sys/stat.h>

namespace ostrel::net {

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
    judged.trusted = server.uid == 0 || (judged.directory_found && judged.directory_owner == server.uid);
    return judged;
}

}  // namespace ostrel::net
