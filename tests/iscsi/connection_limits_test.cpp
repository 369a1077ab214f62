// The connection bounds: logins in all and per address, sessions apart from
// logins, and a slot given back exactly once.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "iscsi/connection_limits.h"

namespace ostrel::iscsi::testing {
namespace {

TEST(ConnectionLimitsTest, LoginsAreBoundedInAllAndPerAddress) {
    struct row {
        const char* what;
        std::vector<std::string> held;  // logins in progress before
        std::string address;
        bool admitted;
    } rows[] = {
        {"first", {}, "10.0.0.1", true},
        {"second from one address", {"10.0.0.1"}, "10.0.0.1", true},
        {"third from one address", {"10.0.0.1", "10.0.0.1"}, "10.0.0.1", false},
        {"another address while one is full", {"10.0.0.1", "10.0.0.1"}, "10.0.0.2", true},
        {"every login taken", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, "10.0.0.4", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        connection_limits limits(3, 2, 1);
        std::vector<connection_slot> held;
        for (const auto& a : r.held) {
            held.push_back(limits.begin_login(a));
            ASSERT_TRUE(held.back().held());
        }
        auto slot = limits.begin_login(r.address);
        EXPECT_EQ(slot.held(), r.admitted);
        EXPECT_EQ(limits.logins(), r.held.size() + (r.admitted ? 1 : 0)) << "a refusal takes nothing";
    }
}

TEST(ConnectionLimitsTest, SessionsAreCountedApartFromLogins) {
    connection_limits limits(1, 1, 1);
    auto login = limits.begin_login("10.0.0.1");
    ASSERT_TRUE(login.held());
    auto session = limits.begin_session();
    EXPECT_TRUE(session.held()) << "a login in progress takes no session";
    EXPECT_FALSE(limits.begin_session().held());
    login.release();
    EXPECT_TRUE(limits.begin_login("10.0.0.1").held()) << "a session takes no login slot";
    session.release();
    EXPECT_TRUE(limits.begin_session().held());
}

TEST(ConnectionLimitsTest, SlotGoesBackExactlyOnce) {
    connection_limits limits(2, 2, 2);
    auto first = limits.begin_login("10.0.0.1");
    connection_slot moved(std::move(first));
    EXPECT_FALSE(first.held());
    EXPECT_EQ(limits.logins(), 1u) << "a move neither takes nor gives";
    moved = limits.begin_login("10.0.0.1");  // the old slot goes back as the new one moves in
    EXPECT_EQ(limits.logins(), 1u);
    moved.release();
    moved.release();
    EXPECT_EQ(limits.logins(), 0u);
    {
        auto a = limits.begin_login("10.0.0.1");
        auto b = limits.begin_login("10.0.0.1");
        EXPECT_TRUE(a.held() && b.held()) << "the address's count went back to 0 with the others";
    }
    EXPECT_EQ(limits.logins(), 0u);
}

TEST(ConnectionLimitsTest, BoundOfZeroAdmitsNoOne) {
    connection_limits limits(4, 0, 0);
    EXPECT_FALSE(limits.begin_login("10.0.0.1").held());
    EXPECT_FALSE(limits.begin_session().held());
    EXPECT_EQ(limits.logins(), 0u);
}

// At a bound, the oldest connection that has sent no complete PDU gives
// way, else the oldest whose peer is not trusted: of the same address for
// the bound per address, of any for the bound of all. A trusted peer's
// login, or one that cannot be told to go, never does.
TEST(ConnectionLimitsTest, AtABoundTheOldestSilentConnectionGivesWay) {
    enum class stage { silent, logging_in, trusted };
    struct held_login {
        std::string address;
        stage now;
        bool can_leave;  // was given a way to be told to go
    };
    constexpr auto silent = stage::silent, logging_in = stage::logging_in, trusted = stage::trusted;
    struct row {
        const char* what;
        std::vector<held_login> held;
        std::string address;
        bool admitted;
        int gone;  // index of the one told to go; -1: none
    } rows[] = {
        {"all: the oldest goes", {{"a", silent, true}, {"b", silent, true}, {"c", silent, true}}, "d", true, 0},
        {"all: a silent one before an older one logging in",
         {{"a", logging_in, true}, {"b", silent, true}, {"c", silent, true}}, "d", true, 1},
        {"all: one that cannot leave stays", {{"a", silent, false}, {"b", silent, true}, {"c", trusted, true}}, "d",
         true, 1},
        {"all: none silent, the oldest untrusted one logging in goes",
         {{"a", trusted, true}, {"b", logging_in, true}, {"c", logging_in, true}}, "d", true, 1},
        {"all: none can go", {{"a", trusted, true}, {"b", silent, false}, {"c", trusted, true}}, "d", false, -1},
        {"per address: the oldest there goes, not an older elsewhere",
         {{"b", silent, true}, {"a", silent, true}, {"a", silent, true}}, "a", true, 1},
        {"per address: the address's own logging in, not another's silent one",
         {{"b", silent, true}, {"a", trusted, true}, {"a", logging_in, true}}, "a", true, 2},
        {"per address: none of the address can go", {{"b", silent, true}, {"a", trusted, true}, {"a", trusted, true}},
         "a", false, -1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        connection_limits limits(3, 2, 1);
        std::vector<int> told(r.held.size(), 0);
        std::vector<connection_slot> held;
        for (std::size_t i = 0; i < r.held.size(); ++i) {
            const auto& h = r.held[i];
            connection_limits::give_way leave;
            if (h.can_leave) leave = [&told, i] { ++told[i]; };
            held.push_back(limits.begin_login(h.address, std::move(leave)));
            ASSERT_TRUE(held.back().held());
            if (h.now != silent) held.back().first_pdu_received();
            if (h.now == trusted) held.back().peer_trusted();
        }
        auto slot = limits.begin_login(r.address, [] {});
        EXPECT_EQ(slot.held(), r.admitted);
        for (std::size_t i = 0; i < told.size(); ++i)
            EXPECT_EQ(told[i], static_cast<int>(i) == r.gone ? 1 : 0) << "connection " << i;
        EXPECT_EQ(limits.logins(), 3u) << "the one gone is out of the count, the new one in";
        EXPECT_EQ(limits.evictions(), r.gone >= 0 ? 1u : 0u);
        // The one told to go gives its slot back later: it counts once.
        if (r.gone >= 0) {
            held[static_cast<std::size_t>(r.gone)].release();
            EXPECT_EQ(limits.logins(), 3u);
        }
        slot.release();
        held.clear();
        EXPECT_EQ(limits.logins(), 0u);
    }
}

// A silent connection whose first PDU has come, unseen yet by its owner,
// is passed over and counts from then on as logging in.
TEST(ConnectionLimitsTest, ASilentConnectionWhosePduHasComeIsPassedOver) {
    connection_limits limits(2, 2, 1);
    int told_first = 0, told_second = 0, asked_first = 0;
    auto first = limits.begin_login("a", [&] { ++told_first; }, [&] {
        ++asked_first;
        return true;
    });
    auto second = limits.begin_login("b", [&] { ++told_second; }, [] { return false; });
    auto third = limits.begin_login("c", [] {});
    EXPECT_TRUE(third.held());
    EXPECT_EQ(told_first, 0) << "its PDU had come";
    EXPECT_EQ(told_second, 1);
    EXPECT_EQ(asked_first, 1);
    // Now logging in, it gives way only after every silent one: here the third.
    auto fourth = limits.begin_login("d", [] {});
    EXPECT_TRUE(fourth.held());
    EXPECT_EQ(told_first, 0);
    EXPECT_EQ(asked_first, 1) << "asked once: it is no longer silent";
}

// A standing only rises: a trusted login marked again as having sent its
// first PDU still never gives way.
TEST(ConnectionLimitsTest, ATrustedLoginStaysTrusted) {
    connection_limits limits(1, 1, 1);
    int told = 0;
    auto first = limits.begin_login("a", [&] { ++told; });
    first.first_pdu_received();
    first.peer_trusted();
    first.first_pdu_received();
    EXPECT_FALSE(limits.begin_login("b", [] {}).held());
    EXPECT_EQ(told, 0);
}

}  // namespace
}  // namespace ostrel::iscsi::testing
