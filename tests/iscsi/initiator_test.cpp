// The front end against a real initiator: libiscsi's C API, logged in over
// loopback, checked against the RAM disk behind the front end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "tests/iscsi/front_end_fixture.h"
#include "tests/iscsi/libiscsi_client.h"
#include "tests/iscsi/silent_flood.h"

namespace ostrel::iscsi::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t block = ram_disk_backend::block_size;

class InitiatorTest : public front_end_test {
protected:
    context new_context(const std::string& target, const session_settings& s = {}) {
        return testing::new_context(target, s);
    }
    context connect(const session_settings& s = {}) { return testing::connect(portal(), name_of(first_disk), s); }
    std::vector<std::string> discover() { return testing::discover(portal()); }
};

// ------------------------------------------------------------ discovery and identity

TEST_F(InitiatorTest, DiscoveryListsExactlyThePresentDisks) {
    EXPECT_EQ(discover(), std::vector<std::string>{name_of(first_disk)});
    const disk_address second{1, 3};
    backend.add_disk(second);
    EXPECT_EQ(discover(), (std::vector<std::string>{name_of(first_disk), name_of(second)}));
    backend.remove_disk(first_disk);
    EXPECT_EQ(discover(), std::vector<std::string>{name_of(second)});
    EXPECT_EQ(name_of(second), "iqn.2026-12.local.ostrel:a1.t3");

    // A disk no longer present cannot be logged in to.
    auto c = new_context(name_of(first_disk));
    EXPECT_NE(iscsi_full_connect_sync(c.get(), portal().c_str(), 0), 0);
}

TEST_F(InitiatorTest, InquiryAndReadCapacity) {
    auto c = connect();
    ASSERT_TRUE(c);
    task_ptr inq(iscsi_inquiry_sync(c.get(), 0, 0, 0, 255));
    ASSERT_TRUE(inq);
    ASSERT_EQ(inq->status, SCSI_STATUS_GOOD);
    auto* std_inq = static_cast<scsi_inquiry_standard*>(scsi_datain_unmarshall(inq.get()));
    ASSERT_TRUE(std_inq);
    EXPECT_STREQ(std_inq->vendor_identification, "OSTREL  ");

    task_ptr serial(iscsi_inquiry_sync(c.get(), 0, 1, SCSI_INQUIRY_PAGECODE_UNIT_SERIAL_NUMBER, 255));
    ASSERT_TRUE(serial);
    auto* sn = static_cast<scsi_inquiry_unit_serial_number*>(scsi_datain_unmarshall(serial.get()));
    ASSERT_TRUE(sn);
    EXPECT_STREQ(sn->usn, "FAKE0001");

    task_ptr cap(iscsi_readcapacity16_sync(c.get(), 0));
    ASSERT_TRUE(cap);
    ASSERT_EQ(cap->status, SCSI_STATUS_GOOD);
    auto* rc16 = static_cast<scsi_readcapacity16*>(scsi_datain_unmarshall(cap.get()));
    ASSERT_TRUE(rc16);
    EXPECT_EQ(rc16->returned_lba, ram_disk_backend::block_count - 1u);
    EXPECT_EQ(rc16->block_length, block);
}

TEST_F(InitiatorTest, OutOfRangeReadIsCheckConditionWithSense) {
    auto c = connect();
    ASSERT_TRUE(c);
    task_ptr t(iscsi_read16_sync(c.get(), 0, ram_disk_backend::block_count, block, block, 0, 0, 0, 0, 0));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->status, SCSI_STATUS_CHECK_CONDITION);
    EXPECT_EQ(t->sense.key, SCSI_SENSE_ILLEGAL_REQUEST);
    EXPECT_EQ(t->sense.ascq, SCSI_SENSE_ASCQ_LBA_OUT_OF_RANGE);
    // The session goes on.
    EXPECT_EQ(read_blocks(c.get(), 0, 1).size(), block);
}

// ------------------------------------------------------------ data

class DataTransferTest : public InitiatorTest, public ::testing::WithParamInterface<transfer_mode> {};

TEST_P(DataTransferTest, WritesThenReadsPatternsAtManySizes) {
    auto c = connect(GetParam().settings);
    ASSERT_TRUE(c);
    // Sizes around the first burst (256 KiB), MaxBurstLength (1 MiB) and
    // the segment length, up to 8 MiB; the last block of the disk too.
    const std::pair<std::uint64_t, std::uint32_t> cases[] = {
        {0, 1}, {ram_disk_backend::block_count - 1, 1}, {1000, 3}, {2000, 63}, {3000, 64}, {4000, 65},
        {5000, 255}, {6000, 256}, {7000, 257}, {9000, 320}, {12000, 1024}, {20000, 2048},
    };
    std::uint32_t seed = 1;
    for (auto [lba, blocks] : cases) {
        const auto data = pattern(std::size_t{blocks} * block, seed++);
        write_blocks(c.get(), lba, data);
        EXPECT_EQ(backend.read_back(first_disk, lba, blocks), data) << blocks << " blocks at " << lba;
        EXPECT_EQ(read_blocks(c.get(), lba, blocks), data) << blocks << " blocks at " << lba;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, DataTransferTest,
    ::testing::Values(
        transfer_mode{"ImmediateDataUnsolicitedData", {ISCSI_IMMEDIATE_DATA_YES, ISCSI_INITIAL_R2T_NO}},
        transfer_mode{"SolicitedOnly", {ISCSI_IMMEDIATE_DATA_NO, ISCSI_INITIAL_R2T_YES}},
        transfer_mode{"ImmediateDataThenR2T", {ISCSI_IMMEDIATE_DATA_YES, ISCSI_INITIAL_R2T_YES}},
        transfer_mode{"UnsolicitedDataOutWithHeaderDigest",
                      {ISCSI_IMMEDIATE_DATA_NO, ISCSI_INITIAL_R2T_NO, ISCSI_HEADER_DIGEST_CRC32C}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(InitiatorTest, SixtyFourCommandsOfOneSessionAtOnce) {
    auto c = connect();
    ASSERT_TRUE(c);
    backend.hold_commands(true);
    int done = 0, good = 0;
    struct context_of_read {
        int* done;
        int* good;
    } ctx{&done, &good};
    for (int i = 0; i < 64; ++i) {
        auto* t = iscsi_read16_task(
            c.get(), 0, static_cast<std::uint64_t>(i) * 8, block, block, 0, 0, 0, 0, 0,
            [](iscsi_context*, int status, void* data, void* p) {
                auto* x = static_cast<context_of_read*>(p);
                ++*x->done;
                if (status == SCSI_STATUS_GOOD) ++*x->good;
                scsi_free_scsi_task(static_cast<scsi_task*>(data));
            },
            &ctx);
        ASSERT_TRUE(t);
    }
    // All 64 reach the port before any completes: the window held them all.
    ASSERT_TRUE(pump(c.get(), [&] { return backend.held_count() == 64; })) << backend.held_count() << " held";
    backend.release_held();
    ASSERT_TRUE(pump(c.get(), [&] { return done == 64; }));
    EXPECT_EQ(good, 64);
}

TEST_F(InitiatorTest, SessionsRunSideBySide) {
    constexpr int sessions = 4;
    std::vector<std::thread> threads;
    std::vector<int> failures(sessions, 0);
    for (int s = 0; s < sessions; ++s) {
        threads.emplace_back([&, s] {
            auto c = new_context(name_of(first_disk));
            if (iscsi_full_connect_sync(c.get(), portal().c_str(), 0) != 0) {
                ++failures[s];
                return;
            }
            for (int round = 0; round < 20; ++round) {
                const std::uint64_t lba = 30000 + static_cast<std::uint64_t>(s) * 1000 + round * 16;
                const auto data = pattern(16 * block, s * 100 + round);
                task_ptr w(iscsi_write16_sync(c.get(), 0, lba, const_cast<std::uint8_t*>(data.data()),
                                              static_cast<std::uint32_t>(data.size()), block, 0, 0, 0, 0, 0));
                task_ptr r(iscsi_read16_sync(c.get(), 0, lba, 16 * block, block, 0, 0, 0, 0, 0));
                if (!w || !r || w->status != SCSI_STATUS_GOOD || r->status != SCSI_STATUS_GOOD ||
                    !std::equal(data.begin(), data.end(), r->datain.data))
                    ++failures[s];
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, std::vector<int>(sessions, 0));
}

// ------------------------------------------------------------ task management

class TaskManagementTest : public InitiatorTest {
protected:
    // Reads that reach the port and stay there.
    std::vector<scsi_task*> held_reads(iscsi_context* c, int n, read_outcome& outcome) {
        backend.hold_commands(true);
        std::vector<scsi_task*> tasks;
        for (int i = 0; i < n; ++i)
            tasks.push_back(iscsi_read16_task(c, 0, i, block, block, 0, 0, 0, 0, 0, on_read, &outcome));
        EXPECT_TRUE(pump(c, [&] { return backend.held_count() == static_cast<std::size_t>(n); }));
        return tasks;
    }

    std::vector<std::uint8_t> functions_seen() {
        std::vector<std::uint8_t> f;
        for (auto& r : backend.task_requests()) f.push_back(r.srb_function);
        return f;
    }
};

TEST_F(TaskManagementTest, AbortTaskReachesThePortAsAbortCommand) {
    auto c = connect();
    ASSERT_TRUE(c);
    read_outcome reads;
    auto tasks = held_reads(c.get(), 2, reads);
    tmf_outcome tmf;
    ASSERT_EQ(iscsi_task_mgmt_abort_task_async(c.get(), tasks[0], on_tmf, &tmf), 0);
    ASSERT_TRUE(pump(c.get(), [&] { return tmf.done; }));
    EXPECT_EQ(tmf.status, SCSI_STATUS_GOOD);
    EXPECT_EQ(tmf.response, ISCSI_TMR_FUNC_COMPLETE);
    EXPECT_EQ(functions_seen(), std::vector<std::uint8_t>{0x10});
    EXPECT_EQ(backend.held_count(), 1u) << "only the aborted command left the port";
    backend.hold_commands(false);
    backend.release_held();
    // The read left at the port ends with its data.
    ASSERT_TRUE(pump(c.get(), [&] { return reads.done == 1; }));
    EXPECT_EQ(reads.statuses, std::vector<int>{SCSI_STATUS_GOOD});
    EXPECT_EQ(reads.sizes, std::vector<std::size_t>{block});
    // The session is whole (window and tags free again), and the round trip
    // shows that no answer for the aborted read was on its way.
    EXPECT_EQ(read_blocks(c.get(), 0, 1).size(), block);
    EXPECT_EQ(reads.done, 1);
    iscsi_scsi_cancel_task(c.get(), tasks[0]);  // libiscsi keeps it until told
}

TEST_F(TaskManagementTest, LogicalUnitResetReachesThePort) {
    auto c = connect();
    ASSERT_TRUE(c);
    read_outcome reads;
    held_reads(c.get(), 3, reads);
    tmf_outcome tmf;
    ASSERT_EQ(iscsi_task_mgmt_lun_reset_async(c.get(), 0, on_tmf, &tmf), 0);
    ASSERT_TRUE(pump(c.get(), [&] { return tmf.done && reads.done == 3; }));
    EXPECT_EQ(tmf.response, ISCSI_TMR_FUNC_COMPLETE);
    EXPECT_EQ(functions_seen(), std::vector<std::uint8_t>{0x20});
    EXPECT_EQ(backend.held_count(), 0u) << "the port ended all three";
    backend.hold_commands(false);
    EXPECT_EQ(read_blocks(c.get(), 0, 1).size(), block);
}

TEST_F(TaskManagementTest, WhatThePortCannotDoIsNotSupported) {
    // The real driver answers every task-management request with
    // SRB_STATUS_BAD_FUNCTION.
    backend.set_task_management_status(0x22);
    auto c = connect();
    ASSERT_TRUE(c);

    read_outcome reads;
    held_reads(c.get(), 1, reads);
    struct row {
        const char* what;
        std::function<int(tmf_outcome&)> start;
        std::uint8_t srb_function;
    } rows[] = {
        {"LUN reset", [&](tmf_outcome& o) { return iscsi_task_mgmt_lun_reset_async(c.get(), 0, on_tmf, &o); }, 0x20},
        {"target warm reset",
         [&](tmf_outcome& o) { return iscsi_task_mgmt_target_warm_reset_async(c.get(), on_tmf, &o); }, 0x13},
    };
    for (auto& r : rows) {
        tmf_outcome tmf;
        ASSERT_EQ(r.start(tmf), 0) << r.what;
        ASSERT_TRUE(pump(c.get(), [&] { return tmf.done; })) << r.what;
        EXPECT_EQ(tmf.response, ISCSI_TMR_TMF_NOT_SUPPORTED) << r.what;
        EXPECT_EQ(functions_seen().back(), r.srb_function) << r.what;
    }
    EXPECT_EQ(backend.held_count(), 1u) << "the command was not aborted";
    // It runs on: released, it ends, and the session goes on.
    backend.hold_commands(false);
    backend.release_held();
    EXPECT_EQ(read_blocks(c.get(), 0, 1).size(), block);
    EXPECT_EQ(backend.held_count(), 0u);
}

// ------------------------------------------------------------ the disk goes away

TEST_F(InitiatorTest, DiskGoingAwayEndsCommandsAndTheSession) {
    auto c = connect();
    ASSERT_TRUE(c);
    read_outcome reads;
    backend.hold_commands(true);
    for (int i = 0; i < 8; ++i) iscsi_read16_task(c.get(), 0, i, block, block, 0, 0, 0, 0, 0, on_read, &reads);
    ASSERT_TRUE(pump(c.get(), [&] { return backend.held_count() == 8; }));
    backend.remove_disk(first_disk);
    // Every read ends without data (libiscsi reports the Target Failure
    // response as a status, which the wire test checks), and the connection goes.
    ASSERT_TRUE(pump(c.get(), [&] { return reads.done == 8; }));
    EXPECT_EQ(reads.sizes, std::vector<std::size_t>(8, 0));
    EXPECT_TRUE(wait_closed(c.get()));
    EXPECT_TRUE(discover().empty());
}

TEST_F(InitiatorTest, DiskGoingAwayWhileReadsStream) {
    auto c = connect();
    ASSERT_TRUE(c);
    backend.set_delay(200us);
    read_outcome reads;
    int issued = 0;
    // Keep 16 reads in flight; take the disk away part way through.
    while (issued < 16) {
        iscsi_read16_task(c.get(), 0, issued * 16, 16 * block, block, 0, 0, 0, 0, 0, on_read, &reads);
        ++issued;
    }
    ASSERT_TRUE(pump(c.get(), [&] { return reads.done >= 4; }));
    backend.remove_disk(first_disk);
    EXPECT_TRUE(pump(c.get(), [&] { return reads.done == issued; })) << reads.done << " of " << issued << " ended";
}

// ------------------------------------------------------------ CHAP

class ChapTest : public InitiatorTest {
protected:
    void SetUp() override {
        backend.add_disk(first_disk);
        ::setenv("OSTREL_TEST_CHAP_SECRET", "the-initiator-secret\n", 1);
        auto o = options();
        o.chap = chap_credentials{"alice", read_chap_secret_environment("OSTREL_TEST_CHAP_SECRET")};
        start(o);
    }
};

TEST_F(ChapTest, RightSecretLogsIn) {
    session_settings s;
    s.user = "alice";
    s.secret = "the-initiator-secret";
    auto c = connect(s);
    ASSERT_TRUE(c);
    EXPECT_EQ(read_blocks(c.get(), 0, 1).size(), block);
}

TEST_F(ChapTest, WrongSecretOrNoneIsRefused) {
    struct row {
        const char* what;
        const char* user;
        const char* secret;
    } rows[] = {
        {"wrong secret", "alice", "not-the-secret-at-all"},
        {"wrong user", "bob", "the-initiator-secret"},
        {"no credentials", nullptr, nullptr},
    };
    for (auto& r : rows) {
        session_settings s;
        s.user = r.user;
        s.secret = r.secret;
        auto c = new_context(name_of(first_disk), s);
        EXPECT_NE(iscsi_full_connect_sync(c.get(), portal().c_str(), 0), 0) << r.what;
    }
}

// CHAP logins of a real initiator while silent connections, far beyond the
// target's bounds, hold the portal from four addresses: each gets in
// within 2 s, again and again.
TEST_F(ChapTest, LogsInWithinTwoSecondsWhileSilentConnectionsHoldThePortal) {
    silent_flood flood(port, 4, 100);
    session_settings s;
    s.user = "alice";
    s.secret = "the-initiator-secret";
    constexpr int logins = 10;
    int within_limit = 0;
    for (int i = 0; i < logins; ++i) {
        const auto started = std::chrono::steady_clock::now();
        auto c = new_context(name_of(first_disk), s);
        const bool in = iscsi_full_connect_sync(c.get(), portal().c_str(), 0) == 0 &&
                        std::chrono::steady_clock::now() - started < std::chrono::seconds(2);
        within_limit += in ? 1 : 0;
    }
    std::printf("CHAP logins in within 2 s while 400 silent connections were held open: %d of %d\n", within_limit,
                logins);
    EXPECT_EQ(within_limit, logins);
}

}  // namespace
}  // namespace ostrel::iscsi::testing
