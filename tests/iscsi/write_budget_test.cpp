// The write budgets: a reservation takes from both or from neither, and
// gives back exactly once, whichever way it goes.
#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "iscsi/write_budget.h"

namespace ostrel::iscsi {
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

}  // namespace
}  // namespace ostrel::iscsi
