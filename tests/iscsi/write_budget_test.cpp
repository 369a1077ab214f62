// The budgets: a reservation takes from both or from neither, grows within
// the session's fair share of the front end's, and gives back exactly once,
// whichever way it goes.
#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "iscsi/write_budget.h"

namespace ostrel::iscsi::testing {
namespace {

TEST(WriteBudgetTest, TakesOnlyWhatIsLeft) {
    struct row {
        const char* what;
        std::uint64_t already;
        std::uint64_t asked;
        bool taken;
    } rows[] = {
        {"within", 0, 60, true},
        {"up to the limit exactly", 40, 60, true},
        {"one byte over", 41, 60, false},
        {"more than the whole limit", 0, 101, false},
        {"far more, no wrap-around", 50, ~std::uint64_t{0} - 10, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        write_budget b(100);
        ASSERT_TRUE(b.take(r.already));
        EXPECT_EQ(b.take(r.asked), r.taken);
        EXPECT_EQ(b.in_use(), r.already + (r.taken ? r.asked : 0)) << "a refusal takes nothing";
    }
}

TEST(WriteBudgetTest, ReservationTakesFromBothOrNeither) {
    struct row {
        const char* what;
        std::uint64_t session_limit;
        std::uint64_t total_limit;
        bool held;
    } rows[] = {
        {"both have room", 100, 100, true},
        {"the session has none", 10, 100, false},
        {"the front end has none", 100, 10, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        write_budget session(r.session_limit);
        auto total = std::make_shared<write_budget>(r.total_limit);
        {
            auto w = write_reservation::take(session, total, 50);
            EXPECT_EQ(w.held(), r.held);
            EXPECT_EQ(session.in_use(), r.held ? 50u : 0u);
            EXPECT_EQ(total->in_use(), r.held ? 50u : 0u);
        }
        EXPECT_EQ(session.in_use(), 0u) << "given back when it goes";
        EXPECT_EQ(total->in_use(), 0u);
    }
}

TEST(WriteBudgetTest, ReservationGivesBackExactlyOnce) {
    write_budget session(100);
    auto total = std::make_shared<write_budget>(100);
    auto first = write_reservation::take(session, total, 30);
    auto second = write_reservation::take(session, total, 20);
    ASSERT_TRUE(first.held() && second.held());

    write_reservation moved(std::move(first));
    EXPECT_FALSE(first.held());
    EXPECT_EQ(total->in_use(), 50u) << "a move neither takes nor gives";

    moved = std::move(second);  // the 30 it held go back, the 20 move in
    EXPECT_EQ(session.in_use(), 20u);
    EXPECT_EQ(total->in_use(), 20u);

    moved.release();
    moved.release();
    EXPECT_EQ(session.in_use(), 0u);
    EXPECT_EQ(total->in_use(), 0u);
}

TEST(WriteBudgetTest, ReservationKeepsTheFrontEndsBudgetAlive) {
    write_budget session(100);
    auto total = std::make_shared<write_budget>(100);
    auto w = write_reservation::take(session, total, 40);
    std::weak_ptr<write_budget> watch = total;
    total.reset();  // the front end stopped while a write was at the port
    ASSERT_FALSE(watch.expired());
    w.release();
    EXPECT_TRUE(watch.expired()) << "let go with the last write";
    EXPECT_EQ(session.in_use(), 0u);
}

// Growing: within the session's budget, the front end's, and the session's
// share of the front end's among the sessions that share it.
TEST(WriteBudgetTest, ReservationGrowsWithinEveryBound) {
    struct row {
        const char* what;
        std::uint64_t session_limit;
        std::uint64_t total_limit;
        std::uint64_t least_share;
        unsigned members;
        std::uint64_t held_elsewhere;  // by other sessions, in the front end's budget
        std::uint64_t asked;           // after 10 already taken
        bool grown;
    } rows[] = {
        {"alone, within all", 100, 100, 0, 1, 0, 90, true},
        {"past the session's budget", 50, 100, 0, 1, 0, 41, false},
        {"past what the front end has left", 100, 100, 0, 1, 60, 31, false},
        {"up to the fair share of four", 1000, 400, 0, 4, 0, 90, true},
        {"past the fair share of four", 1000, 400, 0, 4, 0, 91, false},
        {"the least share above the fair one", 1000, 400, 200, 4, 0, 190, true},
        {"past the least share", 1000, 400, 200, 4, 0, 191, false},
        {"no members counts as one", 1000, 400, 0, 0, 0, 390, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        write_budget session(r.session_limit);
        auto total = std::make_shared<write_budget>(r.total_limit, r.least_share);
        for (unsigned i = 0; i < r.members; ++i) total->join();
        ASSERT_TRUE(total->take(r.held_elsewhere));
        auto w = write_reservation::open(session, total);
        ASSERT_TRUE(w.held());
        ASSERT_TRUE(w.grow(10));
        EXPECT_EQ(w.grow(r.asked), r.grown);
        const std::uint64_t mine = 10 + (r.grown ? r.asked : 0);
        EXPECT_EQ(w.bytes(), mine);
        EXPECT_EQ(session.in_use(), mine) << "both or neither";
        EXPECT_EQ(total->in_use(), r.held_elsewhere + mine);
        w.release();
        EXPECT_EQ(session.in_use(), 0u) << "all that grew goes back";
        EXPECT_EQ(total->in_use(), r.held_elsewhere);
    }
}

TEST(WriteBudgetTest, ShareFollowsTheSessionsThatJoinAndLeave) {
    write_budget first(1000), second(1000);
    auto total = std::make_shared<write_budget>(300);
    total->join();
    auto a = write_reservation::open(first, total);
    ASSERT_TRUE(a.grow(200)) << "alone, a session may take more than it will share";
    total->join();
    auto b = write_reservation::open(second, total);
    EXPECT_FALSE(a.grow(1)) << "past its share of two";
    EXPECT_TRUE(b.grow(100)) << "what is left";
    total->leave();
    b.release();
    EXPECT_TRUE(a.grow(100)) << "alone again";
}

TEST(WriteBudgetTest, EmptyReservationNeverGrows) {
    write_reservation none;
    EXPECT_FALSE(none.grow(1));
    EXPECT_EQ(none.bytes(), 0u);
}

}  // namespace
}  // namespace ostrel::iscsi::testing
