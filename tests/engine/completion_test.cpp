// Completion routines: where they run (nested in fetch, in complete, in one
// another), and how an error raised inside one reaches the caller of run.
#include <gtest/gtest.h>

#include "tests/engine/engine_fixture.h"
#include "tests/engine/leak_scope.h"

namespace ostrel::engine::testing {

namespace {

class completion_routines : public engine_fixture {
protected:
    void SetUp() override { open_image(); }

    std::function<void()> until_completed(std::uint64_t tag) {
        return [this, tag] { wait_alertably_until([this, tag] { return adapter.find(tag) != nullptr; }); };
    }

    // Runs the loop, expecting it to end with `code`.
    void expect_run_fails_with(DWORD code) {
        try {
            disk.run();
            ADD_FAILURE() << "run returned";
        } catch (const win::windows_error& error) {
            EXPECT_EQ(error.code().value(), static_cast<int>(code));
        }
    }
};

TEST_F(completion_routines, run_inside_the_next_fetch) {
    adapter.deliver(1, cdb10(op_read10, 0, 1));
    adapter.deliver(2, cdb10(op_read10, 8, 2));
    adapter.deliver(3, cdb16(op_read16, 16, 4));
    adapter.fail_fetch(ERROR_DEVICE_NOT_CONNECTED, until_outstanding(0));
    disk.run();

    ASSERT_EQ(adapter.completions.size(), 3u);
    for (const auto& c : adapter.completions) {
        EXPECT_TRUE(c.inside_fetch) << "tag " << c.tag;
        EXPECT_GE(c.pending, 1u) << "uncounted before it was handed back, tag " << c.tag;
        EXPECT_TRUE(c.sense.empty()) << "tag " << c.tag;
    }
    EXPECT_EQ(disk.outstanding(), 0u);
}

TEST_F(completion_routines, run_nested_inside_a_direct_complete) {
    adapter.deliver(1, cdb10(op_read10, 0, 1));
    adapter.deliver(2, cdb10(op_read10, 1, 1));
    adapter.deliver(3, cdb_of(6, {0x00}));
    adapter.during_complete[3] = until_outstanding(1);  // only the TEST UNIT READY itself
    disk.run();

    ASSERT_EQ(adapter.completions.size(), 3u);
    EXPECT_EQ(adapter.completions[0].tag, 3u);
    EXPECT_EQ(completion_of(1).depth, 2);
    EXPECT_EQ(completion_of(2).depth, 2);
    EXPECT_EQ(disk.outstanding(), 0u);
}

TEST_F(completion_routines, run_nested_inside_one_another) {
    adapter.deliver(1, cdb10(op_read10, 0, 1));
    adapter.deliver(2, cdb10(op_read10, 1, 1));
    adapter.fail_fetch(ERROR_DEVICE_NOT_CONNECTED, until_outstanding(0));
    // Whichever read completes first waits, inside its complete, for the
    // other; both are counted until their complete returns.
    const auto first_waits_for_the_other = [this] {
        if (adapter.completions.size() == 1)
            wait_alertably_until([this] { return adapter.completions.size() == 2; });
    };
    adapter.during_complete[1] = adapter.during_complete[2] = first_waits_for_the_other;
    disk.run();

    ASSERT_EQ(adapter.completions.size(), 2u);
    EXPECT_EQ(adapter.completions[0].depth, 1);
    EXPECT_EQ(adapter.completions[1].depth, 2);
    EXPECT_EQ(disk.outstanding(), 0u);
}

TEST_F(completion_routines, ignore_a_complete_that_finds_the_driver_gone) {
    adapter.deliver(1, cdb10(op_read10, 0, 1));
    adapter.complete_errors[1] = ERROR_DEVICE_NOT_CONNECTED;
    adapter.deliver(2, cdb_of(6, {0x00}), {}, until_completed(1));
    adapter.fail_fetch(ERROR_DEVICE_NOT_CONNECTED);
    disk.run();
    EXPECT_EQ(adapter.completions.size(), 2u) << "serving went on";
    EXPECT_EQ(disk.outstanding(), 0u);
}

// Kept by the routine, rethrown when the fetch in whose wait it ran returns:
// the command that fetch delivered is never executed.
TEST_F(completion_routines, end_serving_with_an_error_raised_inside_a_fetch) {
    adapter.deliver(1, cdb10(op_read10, 0, 1));
    adapter.complete_errors[1] = ERROR_NO_SYSTEM_RESOURCES;
    adapter.deliver(2, cdb_of(6, {0x00}), {}, until_completed(1));
    {
        leak_scope unfreed_request;
        expect_run_fails_with(ERROR_NO_SYSTEM_RESOURCES);
    }
    EXPECT_EQ(adapter.fetches, 2);
    EXPECT_EQ(adapter.completions.size(), 1u);
    EXPECT_EQ(disk.outstanding(), 1u) << "the request whose complete failed stays counted";
}

// On an idle disk no command ends the fetch in whose wait the routine ran:
// keeping the error abandons that fetch, and the error leaves run at once.
TEST_F(completion_routines, end_serving_on_an_idle_disk_with_an_error_raised_inside_a_fetch) {
    adapter.deliver(1, cdb10(op_read10, 0, 1));
    adapter.complete_errors[1] = ERROR_NO_SYSTEM_RESOURCES;
    adapter.wait_idle();
    {
        leak_scope unfreed_request;
        expect_run_fails_with(ERROR_NO_SYSTEM_RESOURCES);
    }
    EXPECT_EQ(adapter.fetches, 2);
    EXPECT_EQ(adapter.abandoned_fetches, 1);
    ASSERT_EQ(adapter.completions.size(), 1u);
    EXPECT_TRUE(adapter.completions[0].inside_fetch);
    // The abandon left with the error: a later fetch of this thread is not
    // abandoned.
    adapter.deliver(2, cdb_of(6, {0x00}));
    std::uint64_t tag = 0, timeout = 0;
    byte_vector cdb;
    data_buffer data_out;
    adapter.fetch(tag, timeout, cdb, data_out);
    EXPECT_EQ(tag, 2u);
    EXPECT_EQ(adapter.abandoned_fetches, 1);
}

// Raised in a routine nested in the complete of a TEST UNIT READY: that
// command is still handed back and freed, then serving ends.
TEST_F(completion_routines, end_serving_with_an_error_raised_inside_a_complete) {
    adapter.deliver(1, cdb10(op_read10, 0, 1));
    adapter.complete_errors[1] = ERROR_NO_SYSTEM_RESOURCES;
    adapter.deliver(2, cdb_of(6, {0x00}));
    adapter.during_complete[2] = until_completed(1);
    adapter.deliver(3, cdb_of(6, {0x00}));
    {
        leak_scope unfreed_request;
        expect_run_fails_with(ERROR_NO_SYSTEM_RESOURCES);
    }
    EXPECT_EQ(adapter.fetches, 2);
    ASSERT_NE(adapter.find(2), nullptr);
    EXPECT_EQ(disk.outstanding(), 1u);
}

TEST_F(completion_routines, report_the_first_of_several_errors) {
    adapter.deliver(1, cdb10(op_read10, 0, 1));
    adapter.deliver(2, cdb10(op_read10, 1, 1));
    adapter.complete_errors[1] = ERROR_NO_SYSTEM_RESOURCES;
    adapter.complete_errors[2] = ERROR_GEN_FAILURE;
    adapter.deliver(3, cdb_of(6, {0x00}), {}, [this] {
        wait_alertably_until([this] { return adapter.completions.size() == 2; });
    });
    {
        leak_scope unfreed_requests;
        try {
            disk.run();
            FAIL() << "run returned";
        } catch (const win::windows_error& error) {
            ASSERT_EQ(adapter.completions.size(), 2u);
            EXPECT_EQ(error.code().value(), static_cast<int>(adapter.complete_errors[adapter.completions[0].tag]));
        }
    }
    EXPECT_EQ(disk.outstanding(), 2u);
}

}  // namespace

}  // namespace ostrel::engine::testing
