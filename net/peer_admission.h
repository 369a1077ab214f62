// Who may talk to the host over its Unix sockets, and log in to its iSCSI
// portal without CHAP: root, and the users and groups it was told to admit,
// judged by the peer's credentials (or a TCP peer's owner). Windows
// lets only administrators open the adapter's device; here root plays the
// administrator.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "net/socket_access.h"

namespace ostrel::net {

struct peer_identity {
    pid_t pid = 0;
    uid_t uid = 0;
    std::vector<gid_t> groups;  // primary first, then the supplementary ones
};

// The identity of the process at the other end of a connected Unix socket;
// false when the kernel cannot tell.
bool identify_peer(int socket, peer_identity& identity);
// A user's identity from the system's databases: its primary group and the
// groups it is a member of. A user that the databases do not know keeps its
// id alone, with no group.
peer_identity identity_of_user(uid_t user);

class peer_admission {
public:
    void admit_user(uid_t user) { users_.push_back(user); }
    void admit_group(gid_t group) { groups_.push_back(group); }
    bool admits(const peer_identity& peer) const;
    bool admits_peer_of(int socket) const;
    // Judged by the user's groups as the system's databases list them, for a
    // peer whose owner is known but not its credentials (a TCP peer).
    bool admits_user(uid_t user) const { return admits(identity_of_user(user)); }
    // Those admitted besides root, for the sockets' files.
    socket_access as_socket_access() const { return {users_, groups_}; }

private:
    std::vector<uid_t> users_;
    std::vector<gid_t> groups_;
};

// Names to ids for --admit-user and --admit-group: a name from the system's
// databases, or a number. False when there is no such user or group.
bool user_id_of(const std::string& name, uid_t& user);
bool group_id_of(const std::string& name, gid_t& group);

}  // namespace ostrel::net
