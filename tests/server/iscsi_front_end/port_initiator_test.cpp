// A real initiator (libiscsi) through the front end, the backend over the
// port host and the real driver, to the serving program that the test plays.
#include <gtest/gtest.h>

#include "iscsi/iscsi_target.h"
#include "tests/iscsi/libiscsi_client.h"
#include "tests/server/iscsi_front_end/port_backend_fixture.h"

namespace ostrel::iscsi::testing {
namespace {

constexpr std::uint32_t block = ram_disk_block_size;

class PortInitiatorTest : public port_backend_test {
protected:
    void SetUp() override {
        port_backend_test::SetUp();
        if (HasFatalFailure()) return;
        target_options o;
        o.portal = {"127.0.0.1", 0};  // any free port: tests run side by side
        target = std::make_unique<iscsi_target>(*backend, o);
        target->start();
        portal = "127.0.0.1:" + std::to_string(target->bound_address().port);
        served = attach_program();
        name = target->target_name(served.disk);
    }
    void TearDown() override {
        target.reset();  // its sessions end before the port goes
        port_backend_test::TearDown();
    }

    std::unique_ptr<iscsi_target> target;
    std::string portal;
    attached served;
    std::string name;
};

TEST_F(PortInitiatorTest, DiscoveryFollowsTheProgramsDisk) {
    EXPECT_EQ(discover(portal), std::vector<std::string>{name});
    EXPECT_EQ(name, "iqn.2026-12.local.ostrel:a0.t0");
    served.program->detach();
    ASSERT_TRUE(scans.wait_for({served.disk, false}));
    EXPECT_TRUE(discover(portal).empty());
}

TEST_F(PortInitiatorTest, IdentityAndCapacityAsTheProgramAnswers) {
    auto c = connect(portal, name);
    ASSERT_TRUE(c);
    task_ptr inq(iscsi_inquiry_sync(c.get(), 0, 0, 0, 255));
    ASSERT_TRUE(inq);
    ASSERT_EQ(inq->status, SCSI_STATUS_GOOD);
    auto* standard = static_cast<scsi_inquiry_standard*>(scsi_datain_unmarshall(inq.get()));
    ASSERT_TRUE(standard);
    EXPECT_STREQ(standard->vendor_identification, "OSTREL  ");

    task_ptr cap(iscsi_readcapacity16_sync(c.get(), 0));
    ASSERT_TRUE(cap);
    ASSERT_EQ(cap->status, SCSI_STATUS_GOOD);
    auto* rc16 = static_cast<scsi_readcapacity16*>(scsi_datain_unmarshall(cap.get()));
    ASSERT_TRUE(rc16);
    EXPECT_EQ(rc16->returned_lba, ram_disk_block_count - 1u);
    EXPECT_EQ(rc16->block_length, block);
}

class PortDataTest : public PortInitiatorTest, public ::testing::WithParamInterface<transfer_mode> {};

TEST_P(PortDataTest, WritesReachTheProgramAndReadBack) {
    auto c = connect(portal, name, GetParam().settings);
    ASSERT_TRUE(c);
    // Around the first burst (256 KiB) and MaxBurstLength (1 MiB), and the
    // last block of the disk.
    const std::pair<std::uint64_t, std::uint32_t> cases[] = {
        {0, 1}, {ram_disk_block_count - 1, 1}, {100, 63}, {300, 65}, {1000, 256}, {2000, 257}, {4000, 600},
    };
    std::uint32_t seed = 1;
    for (auto [lba, blocks] : cases) {
        const auto data = pattern(std::size_t{blocks} * block, seed++);
        write_blocks(c.get(), lba, data);
        EXPECT_EQ(served.program->read_back(lba, blocks), data) << blocks << " blocks at " << lba;
        EXPECT_EQ(read_blocks(c.get(), lba, blocks), data) << blocks << " blocks at " << lba;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PortDataTest,
    ::testing::Values(transfer_mode{"ImmediateAndUnsolicited", {ISCSI_IMMEDIATE_DATA_YES, ISCSI_INITIAL_R2T_NO}},
                      transfer_mode{"SolicitedOnlyWithHeaderDigest",
                                    {ISCSI_IMMEDIATE_DATA_NO, ISCSI_INITIAL_R2T_YES, ISCSI_HEADER_DIGEST_CRC32C}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortInitiatorTest, OutOfRangeReadIsCheckConditionWithSense) {
    auto c = connect(portal, name);
    ASSERT_TRUE(c);
    task_ptr t(iscsi_read16_sync(c.get(), 0, ram_disk_block_count, block, block, 0, 0, 0, 0, 0));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->status, SCSI_STATUS_CHECK_CONDITION);
    EXPECT_EQ(t->sense.key, SCSI_SENSE_ILLEGAL_REQUEST);
    EXPECT_EQ(t->sense.ascq, SCSI_SENSE_ASCQ_LBA_OUT_OF_RANGE);
    EXPECT_EQ(read_blocks(c.get(), 0, 1).size(), block) << "the session goes on";
}

TEST_F(PortInitiatorTest, TaskFunctionsTheDriverRefusesLeaveTheCommandRunning) {
    auto c = connect(portal, name);
    ASSERT_TRUE(c);
    served.program->hold_commands(true);
    read_outcome reads;
    auto* held = iscsi_read16_task(c.get(), 0, 0, block, block, 0, 0, 0, 0, 0, on_read, &reads);
    ASSERT_TRUE(held);
    ASSERT_TRUE(pump(c.get(), [&] { return served.program->held_count() == 1; }));

    tmf_outcome abort, reset;
    ASSERT_EQ(iscsi_task_mgmt_abort_task_async(c.get(), held, on_tmf, &abort), 0);
    ASSERT_TRUE(pump(c.get(), [&] { return abort.done; }));
    EXPECT_NE(abort.response, ISCSI_TMR_FUNC_COMPLETE) << "the driver aborted nothing";

    // The read runs on and ends with its data.
    EXPECT_EQ(reads.done, 0);
    served.program->hold_commands(false);
    served.program->release_held();
    ASSERT_TRUE(pump(c.get(), [&] { return reads.done == 1; }));
    EXPECT_EQ(reads.statuses, std::vector<int>{SCSI_STATUS_GOOD});
    EXPECT_EQ(reads.sizes, std::vector<std::size_t>{block});

    ASSERT_EQ(iscsi_task_mgmt_lun_reset_async(c.get(), 0, on_tmf, &reset), 0);
    ASSERT_TRUE(pump(c.get(), [&] { return reset.done; }));
    EXPECT_EQ(reset.response, ISCSI_TMR_TMF_NOT_SUPPORTED);
    EXPECT_EQ(read_blocks(c.get(), 0, 1).size(), block) << "the session goes on";
}

TEST_F(PortInitiatorTest, ProgramLeavingEndsReadsAndTheSession) {
    auto c = connect(portal, name);
    ASSERT_TRUE(c);
    served.program->hold_commands(true);
    read_outcome reads;
    for (int i = 0; i < 8; ++i) iscsi_read16_task(c.get(), 0, i, block, block, 0, 0, 0, 0, 0, on_read, &reads);
    ASSERT_TRUE(pump(c.get(), [&] { return served.program->held_count() >= 1; }));
    served.program->close();
    // Every read ends without data (the Target Failure response reaches
    // libiscsi's callback as status 0) and the target closes the connection.
    ASSERT_TRUE(pump(c.get(), [&] { return reads.done == 8; }));
    EXPECT_EQ(reads.sizes, std::vector<std::size_t>(8, 0));
    EXPECT_TRUE(wait_closed(c.get()));
    ASSERT_TRUE(scans.wait_for({served.disk, false}));
    EXPECT_TRUE(discover(portal).empty());
}

}  // namespace
}  // namespace ostrel::iscsi::testing
