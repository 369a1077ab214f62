// Whether a Unix socket's server may be trusted with what is sent to it. A
// socket in a directory that others may write (a misconfiguration) can be
// replaced by any of them; the kernel still tells who listens at the other
// end, by the credentials that process had when it began to listen.
//
// The rule kelvad applies to its host: root, or the owner of the directory
// the socket serves. Anyone else could only have put the socket there
// because the directory let them. And when the directory's parent lets
// others replace the directory (writable by group or others, without the
// sticky bit), its owner proves nothing: then only root is trusted.
#pragma once

#include <sys/types.h>

#include <string>

namespace ostrel::net {

struct server_judgement {
    bool trusted = false;
    bool known = false;    // the kernel named the listening process
    uid_t server_uid = 0;  // when known
    bool directory_found = false;
    uid_t directory_owner = 0;           // when found
    bool directory_replaceable = false;  // its parent lets others replace it
};

// For a socket connected to a listener that serves `directory`.
server_judgement judge_server(int connected_socket, const std::string& directory);

}  // namespace ostrel::net
