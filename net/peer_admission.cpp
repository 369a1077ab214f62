#include "net/peer_admission.h"

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <vector>

namespace ostrel::net {
namespace {

constexpr uid_t root_user = 0;
constexpr std::size_t most_groups = 256;

template <class Id>
bool number_of(const std::string& text, Id& id) {
    unsigned long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return false;
    id = static_cast<Id>(value);
    return static_cast<unsigned long>(id) == value;
}

}  // namespace

bool identify_peer(int socket, peer_identity& identity) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    identity.pid = credentials.pid;
    identity.uid = credentials.uid;
    identity.groups.assign(1, credentials.gid);
    gid_t supplementary[most_groups];
    socklen_t bytes = sizeof supplementary;
    // Older kernels have no SO_PEERGROUPS; the primary group is still known.
    if (getsockopt(socket, SOL_SOCKET, SO_PEERGROUPS, supplementary, &bytes) == 0)
        identity.groups.insert(identity.groups.end(), supplementary, supplementary + bytes / sizeof(gid_t));
    return true;
}

peer_identity identity_of_user(uid_t user) {
    peer_identity identity;
    identity.uid = user;
    std::vector<char> text(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwuid_r(user, &entry, text.data(), text.size(), &found) != 0 || !found) return identity;
    std::vector<gid_t> groups(most_groups);
    int count = static_cast<int>(groups.size());
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) {
        // More groups than room: the count says how many there are.
        groups.resize(static_cast<std::size_t>(count));
        if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(static_cast<std::size_t>(count));
    identity.groups.assign(1, found->pw_gid);
    for (gid_t g : groups)
        if (g != found->pw_gid) identity.groups.push_back(g);
    return identity;
}

bool peer_admission::admits(const peer_identity& peer) const {
    if (peer.uid == root_user) return true;
    if (std::find(users_.begin(), users_.end(), peer.uid) != users_.end()) return true;
    return std::any_of(peer.groups.begin(), peer.groups.end(),
                       [&](gid_t group) { return std::find(groups_.begin(), groups_.end(), group) != groups_.end(); });
}

bool peer_admission::admits_peer_of(int socket) const {
    peer_identity peer;
    return identify_peer(socket, peer) && admits(peer);
}

bool user_id_of(const std::string& name, uid_t& user) {
    if (const passwd* entry = getpwnam(name.c_str())) {
        user = entry->pw_uid;
        return true;
    }
    return number_of(name, user);
}

bool group_id_of(const std::string& name, gid_t& group) {
    if (const struct group* entry = getgrnam(name.c_str())) {
        group = entry->gr_gid;
        return true;
    }
    return number_of(name, group);
}

}  // namespace ostrel::net
