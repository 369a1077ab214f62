// Who owns the peer of a TCP connection, and whether the admission rule of
// the host's sockets lets that owner in: the answers a loopback iSCSI peer
// is judged by.
#include <gtest/gtest.h>

#include <sys/fsuid.h>
#include <sys/socket.h>

#include "net/peer_admission.h"
#include "net/socket_owner.h"
#include "tests/net/net_fixture.h"

namespace ostrel::net::testing {
namespace {

constexpr uid_t nobody = 65534;
constexpr gid_t nogroup = 65534;

// A connection whose client socket was made with `user` as the thread's
// file-system user (whose the kernel makes a new socket); the accepted end.
struct connection {
    unique_fd listener = loopback_listener();
    unique_fd client;
    unique_fd accepted;
    explicit connection(uid_t user) {
        const auto before = static_cast<uid_t>(::setfsuid(user));
        client = tcp_socket();
        ::setfsuid(before);
        EXPECT_TRUE(connect_to(client.get(), bound_port(listener.get())));
        accepted = unique_fd(::accept(listener.get(), nullptr, nullptr));
        EXPECT_TRUE(accepted);
    }
};

TEST(tcp_peer_owner, is_the_user_that_made_the_peers_socket) {
    for (uid_t user : {uid_t{0}, nobody, uid_t{4242}}) {
        SCOPED_TRACE(user);
        connection c(user);
        const socket_owner owner = tcp_peer_owner(c.accepted.get());
        ASSERT_TRUE(owner.user) << owner.unknown_because;
        EXPECT_EQ(*owner.user, user);
        // And from the other end: the accepted socket is this process's (root's).
        const socket_owner back = tcp_peer_owner(c.client.get());
        ASSERT_TRUE(back.user) << back.unknown_because;
        EXPECT_EQ(*back.user, 0u);
    }
}

// A peer that closed its socket leaves a remnant that the kernel reports as
// root's: it must count as unknown, or anyone could send a login and close.
TEST(tcp_peer_owner, is_unknown_once_the_peer_has_closed_or_for_what_is_no_connection) {
    connection c(nobody);
    c.client.reset();
    ASSERT_TRUE(eventually([&] {
        char byte;
        return ::recv(c.accepted.get(), &byte, 1, MSG_DONTWAIT) == 0;
    }));
    const socket_owner closed = tcp_peer_owner(c.accepted.get());
    EXPECT_FALSE(closed.user) << "reported as user " << closed.user.value_or(0);
    EXPECT_FALSE(closed.unknown_because.empty());

    const socket_owner listener = tcp_peer_owner(c.listener.get());
    EXPECT_FALSE(listener.user) << "a listener has no peer";
    EXPECT_FALSE(tcp_peer_owner(-1).user);
}

TEST(peer_admission, judges_a_user_by_its_id_and_groups_as_the_databases_list_them) {
    struct row {
        const char* what;
        std::vector<uid_t> users;
        std::vector<gid_t> groups;
        uid_t user;
        bool admitted;
    } rows[] = {
        {"root always", {}, {}, 0, true},
        {"nobody by default", {}, {}, nobody, false},
        {"an admitted user", {nobody}, {}, nobody, true},
        {"a member of an admitted group", {}, {nogroup}, nobody, true},
        {"another group", {}, {0}, nobody, false},
        {"another user", {4242}, {}, nobody, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        peer_admission admission;
        for (uid_t u : r.users) admission.admit_user(u);
        for (gid_t g : r.groups) admission.admit_group(g);
        EXPECT_EQ(admission.admits_user(r.user), r.admitted);
    }
    const peer_identity unknown = identity_of_user(4242);
    EXPECT_EQ(unknown.uid, 4242u);
    EXPECT_TRUE(unknown.groups.empty()) << "a user the databases do not know has no group";
}

}  // namespace
}  // namespace ostrel::net::testing
