// The product as a user runs it: ostrel-host and kelvad as child processes,
// seen through libiscsi (and, for data digests, the raw initiator): the disk
// in discovery as kelvad comes and goes, what the disk says about itself,
// data in every transfer mode checked in the image file, errors, task
// functions, and kelvad killed under load.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "iscsi/byte_order.h"
#include "iscsi/pdu_header.h"
#include "tests/server/iscsi_front_end/host_process_fixture.h"
#include "tests/iscsi/libiscsi_client.h"
#include "tests/iscsi/raw_initiator.h"
#include "tests/iscsi/socket_user.h"

namespace ostrel::iscsi::testing {
namespace {

// A read-direction command built exactly as given, so that the initiator
// and `ostrel-host ctl` send the same bytes.
task_ptr read_command(iscsi_context* c, const std::vector<std::uint8_t>& cdb, std::uint32_t length) {
    auto* t = static_cast<scsi_task*>(std::calloc(1, sizeof(scsi_task)));
    std::copy(cdb.begin(), cdb.end(), t->cdb);
    t->cdb_size = static_cast<int>(cdb.size());
    t->xfer_dir = SCSI_XFER_READ;
    t->expxferlen = static_cast<int>(length);
    if (!iscsi_scsi_command_sync(c, 0, t, nullptr)) {
        ADD_FAILURE() << iscsi_get_error(c);
        return nullptr;
    }
    return task_ptr(t);
}

std::vector<std::uint8_t> data_of(const scsi_task& t) { return {t.datain.data, t.datain.data + t.datain.size}; }

std::vector<std::uint8_t> inquiry_cdb(bool vpd, std::uint8_t page, std::uint16_t length) {
    std::vector<std::uint8_t> cdb{0x12, static_cast<std::uint8_t>(vpd ? 1 : 0), page, 0, 0, 0};
    store_be16(&cdb[3], length);
    return cdb;
}

// The host alone; the test starts kelvad (or not).
class HostStartTest : public host_process_test {};

// The host serving kelvad's disk.
class HostProcessTest : public host_process_test {
protected:
    void SetUp() override {
        start_host();
        if (HasFatalFailure()) return;
        start_kelvad();
    }
};

// ------------------------------------------------------------ discovery

TEST_F(HostStartTest, DiscoveryFollowsKelvadAttachingAndLeaving) {
    start_host();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(discover(portal).empty()) << "no disk before kelvad attaches";
    start_kelvad();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(discover(portal), std::vector<std::string>{first_target});
    kelvad->signal(SIGINT);
    EXPECT_EQ(kelvad->wait_exit(), 0) << kelvad->output();
    ASSERT_TRUE(wait_for_target_line(first_target + " gone")) << host->output();
    EXPECT_TRUE(discover(portal).empty()) << "the disk is gone once kelvad has detached";
}

// ------------------------------------------------------------ identity

TEST_F(HostProcessTest, IdentityIsWhatTheHostsOwnPathReturns) {
    auto c = connect(portal, first_target);
    ASSERT_TRUE(c);
    // Every VPD page the disk lists, next to the fixed commands.
    auto pages = read_command(c.get(), inquiry_cdb(true, 0x00, 255), 255);
    ASSERT_TRUE(pages);
    ASSERT_EQ(pages->status, SCSI_STATUS_GOOD);
    const auto list = data_of(*pages);
    ASSERT_GE(list.size(), 4u);
    std::vector<std::pair<std::vector<std::uint8_t>, std::uint32_t>> commands = {
        {inquiry_cdb(false, 0, 255), 255},
        {{0x9e, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0}, 32},  // READ CAPACITY(16)
        {{0x1a, 0x00, 0x3f, 0, 255, 0}, 255},                               // MODE SENSE(6), all pages
        {{0x1a, 0x08, 0x08, 0, 255, 0}, 255},                               // caching page, no block descriptors
    };
    for (std::size_t i = 4; i < list.size(); ++i) commands.push_back({inquiry_cdb(true, list[i], 255), 255});

    for (const auto& [cdb, length] : commands) {
        auto t = read_command(c.get(), cdb, length);
        ASSERT_TRUE(t);
        EXPECT_EQ(t->status, SCSI_STATUS_GOOD) << "CDB " << int(cdb[0]) << "/" << int(cdb[2]);
        const auto seen = data_of(*t);
        EXPECT_FALSE(seen.empty());
        EXPECT_EQ(seen, ctl_data_in(cdb, length)) << "CDB " << int(cdb[0]) << "/" << int(cdb[2]);
    }
    task_ptr cap(iscsi_readcapacity16_sync(c.get(), 0));
    ASSERT_TRUE(cap);
    auto* rc16 = static_cast<scsi_readcapacity16*>(scsi_datain_unmarshall(cap.get()));
    ASSERT_TRUE(rc16);
    EXPECT_EQ(rc16->returned_lba, image_blocks - 1);
    EXPECT_EQ(rc16->block_length, image_block);
}

// The commands a user runs to look at the disk (libiscsi-bin).
TEST_F(HostProcessTest, LibiscsiToolsShowTheDisk) {
    for (const char* tool : {"/usr/bin/iscsi-inq", "/usr/bin/iscsi-readcapacity16"})
        if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing: install libiscsi-bin";
    const std::string url = "iscsi://" + portal + "/" + first_target + "/0";
    e2e::testing::spawn_options merged;
    merged.capture_stderr = true;
    auto inq = e2e::testing::run_to_end("/usr/bin/iscsi-inq", {url}, merged);
    EXPECT_EQ(inq.code, 0) << inq.output;
    EXPECT_NE(inq.output.find("Peripheral Device Type:DIRECT_ACCESS"), std::string::npos) << inq.output;
    auto capacity = e2e::testing::run_to_end("/usr/bin/iscsi-readcapacity16", {url}, merged);
    EXPECT_EQ(capacity.code, 0) << capacity.output;
    EXPECT_NE(capacity.output.find("LOGICAL BLOCK LENGTH IN BYTES:4096"), std::string::npos) << capacity.output;
    EXPECT_NE(capacity.output.find("Total size:268435456"), std::string::npos) << capacity.output;
}

// ------------------------------------------------------------ data

class HostDataTest : public HostProcessTest, public ::testing::WithParamInterface<transfer_mode> {};

TEST_P(HostDataTest, WritesLandInTheImageAndReadBack) {
    auto c = connect(portal, first_target, GetParam().settings);
    ASSERT_TRUE(c);
    // From one block to 4 MiB: around FirstBurstLength (256 KiB, 64
    // blocks), MaxBurstLength (1 MiB, 256 blocks) and the segment length;
    // the first and the last block of the disk.
    const std::pair<std::uint64_t, std::uint32_t> cases[] = {
        {0, 1}, {image_blocks - 1, 1}, {17, 2}, {1000, 63}, {2000, 64}, {3000, 65}, {6000, 256}, {7000, 257}, {9000, 1024},
    };
    std::uint32_t seed = 11;
    for (auto [lba, blocks] : cases) {
        const auto data = pattern(std::size_t{blocks} * image_block, seed++);
        write_blocks(c.get(), lba, data);
        EXPECT_EQ(image_blocks_at(lba, blocks), data) << blocks << " blocks at " << lba << " in the image";
        EXPECT_EQ(read_blocks(c.get(), lba, blocks), data) << blocks << " blocks at " << lba;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, HostDataTest,
    ::testing::Values(
        transfer_mode{"ImmediateDataUnsolicitedData", {ISCSI_IMMEDIATE_DATA_YES, ISCSI_INITIAL_R2T_NO}},
        transfer_mode{"ImmediateDataThenR2T", {ISCSI_IMMEDIATE_DATA_YES, ISCSI_INITIAL_R2T_YES}},
        transfer_mode{"UnsolicitedDataOnly", {ISCSI_IMMEDIATE_DATA_NO, ISCSI_INITIAL_R2T_NO}},
        transfer_mode{"SolicitedOnlyWithHeaderDigest",
                      {ISCSI_IMMEDIATE_DATA_NO, ISCSI_INITIAL_R2T_YES, ISCSI_HEADER_DIGEST_CRC32C}}),
    [](const auto& info) { return std::string(info.param.name); });

// libiscsi offers no data digest: the raw initiator checks both digests of
// every PDU the target sends, and sends its own.
TEST_F(HostProcessTest, BothDigestsOnAWriteAndARead) {
    raw_initiator s(port);
    s.header_digest = s.data_digest = true;
    auto login = s.login(first_target, {{"HeaderDigest", "CRC32C"},
                                        {"DataDigest", "CRC32C"},
                                        {"MaxRecvDataSegmentLength", "8192"},
                                        {"ImmediateData", "Yes"},
                                        {"InitialR2T", "No"}});
    ASSERT_EQ(login.header.get(login_response_fields::status), 0);
    ASSERT_TRUE(s.header_digest && s.data_digest) << "both digests accepted";

    // Two blocks as immediate data, then read five blocks in 8 KiB Data-Ins.
    const auto data = pattern(2 * image_block, 3);
    std::vector<std::uint8_t> write10{0x2a, 0, 0, 0, 0, 40, 0, 0, 2, 0};
    s.send(s.scsi_command(1, write10, static_cast<std::uint32_t>(data.size()), false, true), data);
    auto written = s.receive();
    ASSERT_TRUE(written);
    ASSERT_EQ(written->header.op(), opcode::scsi_response);
    EXPECT_EQ(written->header.get(scsi_response_fields::status), 0);
    EXPECT_EQ(image_blocks_at(40, 2), data);

    std::vector<std::uint8_t> read10{0x28, 0, 0, 0, 0, 39, 0, 0, 5, 0};
    s.send(s.scsi_command(2, read10, 5 * image_block, true, false));
    std::vector<std::uint8_t> got;
    for (;;) {
        auto in = s.receive();
        ASSERT_TRUE(in);
        ASSERT_EQ(in->header.op(), opcode::data_in);
        got.insert(got.end(), in->data.begin(), in->data.end());
        if (in->header.get(data_in_fields::status_present)) break;
    }
    EXPECT_EQ(got, image_blocks_at(39, 5));
}

// ------------------------------------------------------------ errors and task functions

TEST_F(HostProcessTest, OutOfRangeReadIsCheckConditionWithSense) {
    auto c = connect(portal, first_target);
    ASSERT_TRUE(c);
    task_ptr t(iscsi_read16_sync(c.get(), 0, image_blocks, image_block, image_block, 0, 0, 0, 0, 0));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->status, SCSI_STATUS_CHECK_CONDITION);
    EXPECT_EQ(t->sense.key, SCSI_SENSE_ILLEGAL_REQUEST);
    EXPECT_EQ(t->sense.ascq, SCSI_SENSE_ASCQ_LBA_OUT_OF_RANGE);
    EXPECT_EQ(read_blocks(c.get(), image_blocks - 1, 1).size(), image_block) << "the session goes on";
}

TEST_F(HostProcessTest, AbortAndLunResetAreRefusedAndTheReadRunsOn) {
    auto c = connect(portal, first_target);
    ASSERT_TRUE(c);
    const auto data = pattern(1024 * image_block, 5);
    write_blocks(c.get(), 100, data);

    // A 4 MiB read, and an abort of it sent at once: the driver refuses to
    // abort, or the read has ended already; either way it ends with its data.
    read_outcome reads;
    auto* big = iscsi_read16_task(c.get(), 0, 100, 1024 * image_block, image_block, 0, 0, 0, 0, 0, on_read, &reads);
    ASSERT_TRUE(big);
    tmf_outcome abort;
    ASSERT_EQ(iscsi_task_mgmt_abort_task_async(c.get(), big, on_tmf, &abort), 0);
    ASSERT_TRUE(pump(c.get(), [&] { return abort.done && reads.done == 1; }));
    EXPECT_NE(abort.response, ISCSI_TMR_FUNC_COMPLETE) << "nothing can be aborted at the driver";
    EXPECT_EQ(reads.statuses, std::vector<int>{SCSI_STATUS_GOOD});
    EXPECT_TRUE(reads.data.size() == 1 && reads.data[0] == data);

    tmf_outcome reset;
    ASSERT_EQ(iscsi_task_mgmt_lun_reset_async(c.get(), 0, on_tmf, &reset), 0);
    ASSERT_TRUE(pump(c.get(), [&] { return reset.done; }));
    EXPECT_EQ(reset.response, ISCSI_TMR_TMF_NOT_SUPPORTED) << "the driver answers BAD_FUNCTION";
    EXPECT_EQ(read_blocks(c.get(), 100, 1), std::vector<std::uint8_t>(data.begin(), data.begin() + image_block));
}

// ------------------------------------------------------------ kelvad killed

TEST_F(HostProcessTest, KelvadKilledWhileReadsAreInFlight) {
    auto c = connect(portal, first_target);
    ASSERT_TRUE(c);
    // Keep 16 reads of 64 KiB in flight; kill kelvad once some have ended.
    read_outcome reads;
    int issued = 0;
    auto top_up = [&] {
        while (issued - reads.done < 16 && issued < 4096) {
            if (!iscsi_read16_task(c.get(), 0, static_cast<std::uint64_t>(issued % 4000) * 16, 16 * image_block,
                                   image_block, 0, 0, 0, 0, 0, on_read, &reads))
                return false;
            ++issued;
        }
        return true;
    };
    ASSERT_TRUE(top_up());
    ASSERT_TRUE(pump(c.get(), [&] { return reads.done >= 32 || !top_up(); }));
    kelvad->signal(SIGKILL);
    EXPECT_EQ(kelvad->wait_exit(), 128 + SIGKILL);

    // Every read ends (with data or without), and the target closes the
    // session.
    const int in_flight = issued;
    EXPECT_TRUE(pump(c.get(), [&] { return reads.done == in_flight; })) << reads.done << " of " << in_flight;
    EXPECT_TRUE(wait_closed(c.get()));
    ASSERT_TRUE(wait_for_target_line(first_target + " gone")) << host->output();
    EXPECT_TRUE(discover(portal).empty());
}

// ------------------------------------------------------------ the host stopping

TEST_F(HostProcessTest, HostStopsCleanlyUnderAnOpenSession) {
    auto c = connect(portal, first_target);
    ASSERT_TRUE(c);
    read_outcome reads;
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(iscsi_read16_task(c.get(), 0, static_cast<std::uint64_t>(i) * 64, 64 * image_block, image_block, 0,
                                      0, 0, 0, 0, on_read, &reads));
    // Sessions end, then SHUTDOWN lets kelvad go, the adapter is removed and
    // the driver unloads without a leak.
    host->signal(SIGINT);
    EXPECT_EQ(host->wait_exit(), 0) << host->output();
    EXPECT_NE(host->output().find("ostrel-host: stopped"), std::string::npos) << host->output();
    host.reset();
    EXPECT_TRUE(wait_closed(c.get()));
    // kelvad was let go and has ended (its exit code depends on whether its
    // second detach met the adapter or the host already gone).
    const int kelvad_exit = kelvad->wait_exit();
    EXPECT_TRUE(kelvad_exit == 0 || kelvad_exit == 1) << kelvad->output();
}

// ------------------------------------------------------------ CHAP

TEST_F(HostStartTest, ChapSecretFromTheEnvironment) {
    e2e::testing::spawn_options options;
    options.environment = {{"OSTREL_TEST_SECRET", "a-secret-of-twelve+"}};
    start_host({"--iscsi-chap-user", "alice", "--iscsi-chap-secret-env", "OSTREL_TEST_SECRET"}, options);
    ASSERT_FALSE(HasFatalFailure());
    start_kelvad();
    ASSERT_FALSE(HasFatalFailure());

    session_settings right;
    right.user = "alice";
    right.secret = "a-secret-of-twelve+";
    auto c = connect(portal, first_target, right);
    ASSERT_TRUE(c);
    EXPECT_EQ(read_blocks(c.get(), 0, 1).size(), image_block);

    session_settings wrong = right;
    wrong.secret = "not-the-secret-at-all";
    auto refused = new_context(first_target, wrong);
    EXPECT_NE(iscsi_full_connect_sync(refused.get(), portal.c_str(), 0), 0);
    EXPECT_EQ(host->output().find("a-secret-of-twelve+"), std::string::npos) << "the secret is never shown";
}

// ------------------------------------------------------------ who may log in

// The host judges a loopback peer by the owner of its socket, as it judges
// the peers of its device sockets: root and the admitted users and groups
// log in without CHAP; anyone else only with CHAP, and without CHAP
// configured not at all.
TEST_F(HostStartTest, OnlyAdmittedUsersLogInWithoutChap) {
    const std::string secret = "a-secret-of-twelve+";
    struct attempt {
        const char* who;
        uid_t user;
        bool with_chap;
        bool admitted;
    };
    struct row {
        const char* what;
        std::vector<std::string> options;
        std::vector<attempt> attempts;
    } rows[] = {
        {"by default",
         {},
         {{"root", 0, false, true}, {"nobody", nobody_user, false, false}}},
        {"an admitted user", {"--admit-user", std::to_string(nobody_user)}, {{"nobody", nobody_user, false, true}}},
        {"an admitted group", {"--admit-group", std::to_string(nobody_group)}, {{"nobody", nobody_user, false, true}}},
        {"with CHAP",
         {"--iscsi-chap-user", "alice", "--iscsi-chap-secret-env", "OSTREL_TEST_SECRET"},
         {{"nobody without CHAP", nobody_user, false, false},
          {"nobody with CHAP", nobody_user, true, true},
          {"root without CHAP", 0, false, true}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        e2e::testing::spawn_options options;
        options.environment = {{"OSTREL_TEST_SECRET", secret}};
        options.capture_stderr = true;  // the failed logins are warnings
        start_host(r.options, options);
        ASSERT_FALSE(HasFatalFailure());
        start_kelvad();
        ASSERT_FALSE(HasFatalFailure());
        for (const auto& a : r.attempts) {
            SCOPED_TRACE(a.who);
            session_settings settings;
            if (a.with_chap) {
                settings.user = "alice";
                settings.secret = secret.c_str();
            }
            auto c = new_context(first_target, settings);
            int rc;
            {
                sockets_made_as as(a.user);
                rc = iscsi_full_connect_sync(c.get(), portal.c_str(), 0);
            }
            EXPECT_EQ(rc == 0, a.admitted) << iscsi_get_error(c.get());
            if (rc == 0) {
                const auto block = pattern(image_block, 42);
                write_blocks(c.get(), 42, block);
                EXPECT_EQ(read_blocks(c.get(), 42, 1), block);
            }
        }
        const bool any_refused =
            std::any_of(r.attempts.begin(), r.attempts.end(), [](const attempt& a) { return !a.admitted; });
        if (any_refused) {
            EXPECT_TRUE(host->wait_for_output("is user " + std::to_string(nobody_user) + ", not admitted"))
                << host->output();
            if (r.options.empty()) {
                EXPECT_TRUE(host->wait_for_output("authorization failure")) << host->output();
            }
        }
        TearDown();
        kelvad.reset();
        host.reset();
    }
}

TEST_F(HostStartTest, NoIscsiMeansNoTarget) {
    host = std::make_unique<e2e::testing::child_process>(OSTREL_HOST_PROGRAM,
                                                std::vector<std::string>{"--device-dir", device_dir, "--no-iscsi"});
    ASSERT_TRUE(host->wait_for_output("ostrel-host: serving")) << host->output();
    EXPECT_EQ(host->output().find("iSCSI"), std::string::npos) << host->output();
}

}  // namespace
}  // namespace ostrel::iscsi::testing
