// The connection bounds: logins in all and per address, sessions apart from
// logins, and a slot given back exactly once.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "iscsi/connection_limits.h"

namespace ostrel::iscsi {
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

}  // namespace
}  // namespace ostrel::iscsi
