// The wire as the front end speaks it, through a raw socket client: the
// layout of answers, and every kind of bad input, each time checking that
// another session and the disk's data are unharmed.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "net/peer_admission.h"
#include "net/socket_owner.h"
#include "tests/iscsi/allocation_faults.h"
#include "tests/iscsi/front_end_fixture.h"
#include "tests/iscsi/raw_initiator.h"
#include "tests/iscsi/silent_flood.h"
#include "tests/iscsi/socket_user.h"

namespace ostrel::iscsi::testing {
namespace {

using namespace std::chrono_literals;

// Builds a READ(10) CDB: opcode in byte 0, the address big-endian in bytes 2 to 5, the block count
// big-endian in bytes 7 and 8. For read10(100, 64) bytes 2 to 5 are 00 00 00 64 and bytes 7 and 8
// are 00 40. The count is in blocks, so callers give the expected length in bytes separately.
std::vector<std::uint8_t> read10(std::uint32_t lba, std::uint16_t blocks) {
    std::vector<std::uint8_t> c(10, 0);
    c[0] = 0x28;
    store_be32(&c[2], lba);
    store_be16(&c[7], blocks);
    return c;
}
// WRITE(10) has the field layout of READ(10), so only the opcode has to change.
std::vector<std::uint8_t> write10(std::uint32_t lba, std::uint16_t blocks) {
    auto c = read10(lba, blocks);
    c[0] = 0x2a;
    return c;
}
// WRITE(16) has wider fields: eight bytes of address from byte 2 and four bytes of block count
// from byte 10.
std::vector<std::uint8_t> write16(std::uint64_t lba, std::uint32_t blocks) {
    std::vector<std::uint8_t> c(16, 0);
    c[0] = 0x8a;
    store_be64(&c[2], lba);
    store_be32(&c[10], blocks);
    return c;
}
// TEST UNIT READY is opcode 0 with nothing else set, so six zero bytes are the whole command. It
// moves no data, which makes it the plainest command to send when only the answer matters.
const std::vector<std::uint8_t> test_unit_ready(6, 0);

// Byte i is seed + 7i + i/4096, modulo 256. The 7i part repeats every 256 bytes, so without the
// last term all 4096-byte blocks would be alike and a swapped block would go unnoticed. With seed
// 3, block 0 starts with 3 and block 1 with 4. Blocks 256 apart are equal again.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 12));
    return v;
}

// Builds a Data-Out header. The TTT is the one from the R2T being answered, or reserved_tag for
// unsolicited data. DataSN starts again at 0 for each sequence, while the offset counts from the
// start of the command's whole transfer, not from the start of the burst.
pdu_header data_out(std::uint32_t itt, std::uint32_t ttt, std::uint32_t data_sn, std::uint32_t offset, bool final) {
    pdu_header h(opcode::data_out);
    h.set(common_fields::final, final);
    h.set(common_fields::initiator_task_tag, itt);
    h.set(data_out_fields::target_transfer_tag, ttt);
    h.set(data_out_fields::data_sn, data_sn);
    h.set(data_out_fields::buffer_offset, offset);
    return h;
}

class ProtocolTest : public front_end_test {
protected:
    // Opens a connection and logs in to the first disk's target. Status 0 with next stage 3 means
    // the session has reached full feature phase. The digest flags must agree with the keys
    // offered, as they tell the client whether to add and check digests. A failed login is
    // reported but the client is still returned.
    std::unique_ptr<raw_initiator> session(const text_pairs& keys = {}, bool header_digest = false,
                                           bool data_digest = false) {
        auto s = std::make_unique<raw_initiator>(port);
        s->header_digest = header_digest;
        s->data_digest = data_digest;
        auto reply = s->login(name_of(first_disk), keys);
        EXPECT_EQ(reply.header.get(login_response_fields::status), 0) << "login";
        EXPECT_EQ(reply.header.get(login_response_fields::next_stage), 3);
        return s;
    }

    // `data_out_may_cross`: a Data-Out sent as its command ended may be
    // rejected before the ping is answered.
    static void expect_ping(raw_initiator& s, std::uint32_t itt, bool data_out_may_cross = false) {
        const std::vector<std::uint8_t> payload = {'p', 'i', 'n', 'g', '!'};
        s.send(s.nop_out(itt), payload);
        auto in = s.receive();
        if (data_out_may_cross && in && in->header.op() == opcode::reject && !in->data.empty() &&
            (in->data[0] & 0x3f) == static_cast<std::uint8_t>(opcode::data_out))
            in = s.receive();
        ASSERT_TRUE(in) << "connection closed instead of a NOP-In";
        EXPECT_EQ(in->header.op(), opcode::nop_in);
        EXPECT_EQ(in->header.get(common_fields::initiator_task_tag), itt);
        EXPECT_EQ(in->data, payload);
    }

    // Checks that the Reject carries the reason and gives back the 48-byte header it refers to.
    // Byte 0 and bytes 16 to 47 are compared. Bytes 1 to 15, which hold flags, lengths and LUN,
    // are not, since callers often pass a header in which they set no data length although data
    // went with it.
    static void expect_reject(const std::optional<raw_pdu>& pdu, reject_reason reason, const pdu_header& rejected) {
        ASSERT_TRUE(pdu) << "closed instead of a Reject";
        ASSERT_EQ(pdu->header.op(), opcode::reject);
        EXPECT_EQ(pdu->header.get(reject_fields::reason), static_cast<std::uint8_t>(reason));
        ASSERT_EQ(pdu->data.size(), basic_header_length) << "the rejected header comes back";
        EXPECT_EQ(pdu->data[0], rejected.bytes[0]);
        EXPECT_TRUE(std::equal(pdu->data.begin() + 16, pdu->data.end(), rejected.bytes.begin() + 16))
            << "ITT and the rest of the rejected header";
    }

    // A session opened before the bad input, and the first disk's blocks:
    // both must come through whatever another session sent.
    void SetUp() override {
        // The target must be running before the bystander can log in, so the base SetUp comes
        // first. Blocks 0 to 7 then belong to the check in expect_unharmed: a test whose write
        // succeeds has to write at LBA 8 or above.
        front_end_test::SetUp();
        backend.fill(first_disk, 0, pattern(8 * 4096, 3));
        bystander = session();
    }
    // Call this at the end of a test, while the target still runs and the bystander is connected.
    // Tests that remove the disk or stop the target cannot use it.
    void expect_unharmed() {
        expect_ping(*bystander, 0x7777);
        EXPECT_EQ(backend.read_back(first_disk, 0, 8), pattern(8 * 4096, 3)) << "the disk's data changed";
    }

    // Stays logged in for the whole test, so it counts as one session wherever a test limits their
    // number.
    std::unique_ptr<raw_initiator> bystander;
};

// With these keys a write may carry no data of its own accord, so the target's first answer to an
// accepted write is an R2T. Tests use this to stop a write at a known point, with its tag taken
// and its data still missing.
const text_pairs solicited_only = {{"InitialR2T", "Yes"}, {"ImmediateData", "No"}};

// 64 blocks are 256 KiB. Segments of 64 KiB make four Data-In PDUs, and bursts of 128 KiB put two
// in each sequence, so F is due on PDUs 1 and 3 and the status only on PDU 3.
TEST_F(ProtocolTest, ReadReturnsDataInSequencesWithStatusInTheLast) {
    auto s = session({{"MaxRecvDataSegmentLength", "65536"}, {"MaxBurstLength", "131072"}});
    s->send(s->scsi_command(0x21, read10(0, 64), 64 * 4096, true, false));
    const auto expected = backend.read_back(first_disk, 0, 64);
    std::vector<std::uint8_t> got;
    for (std::uint32_t n = 0; n < 4; ++n) {
        auto in = s->receive();
        ASSERT_TRUE(in);
        ASSERT_EQ(in->header.op(), opcode::data_in) << "PDU " << n;
        EXPECT_EQ(in->header.get(data_in_fields::data_sn), n);
        EXPECT_EQ(in->header.get(data_in_fields::buffer_offset), n * 65536);
        EXPECT_EQ(in->data.size(), 65536u);
        // Two sequences of MaxBurstLength, each closed by the F bit.
        EXPECT_EQ(in->header.get(common_fields::final), n % 2 == 1) << "PDU " << n;
        EXPECT_EQ(in->header.get(data_in_fields::status_present), n == 3) << "PDU " << n;
        got.insert(got.end(), in->data.begin(), in->data.end());
    }
    EXPECT_EQ(got, expected);
    expect_ping(*s, 0x22);  // nothing else came: no separate SCSI Response
}

TEST_F(ProtocolTest, OutOfRangeReadEndsWithSenseData) {
    auto s = session();
    // block_count is the first address that does not exist, so one block from there is out of
    // range.
    s->send(s->scsi_command(0x31, read10(ram_disk_backend::block_count, 1), 4096, true, false));
    auto r = s->receive();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->header.op(), opcode::scsi_response);
    EXPECT_EQ(r->header.get(scsi_response_fields::response), 0);
    EXPECT_EQ(r->header.get(scsi_response_fields::status), 0x02);
    // The data segment of a response with sense is a two-byte SenseLength followed by the sense
    // itself, 18 bytes in fixed format. That is why the offsets below are written as 2 + n: the
    // key is in sense byte 2 and the additional code in byte 12.
    ASSERT_GE(r->data.size(), 2u + 18);
    EXPECT_EQ(load_be16(r->data.data()), r->data.size() - 2) << "SenseLength prefix";
    EXPECT_EQ(r->data[2 + 2] & 0x0f, 0x05);  // ILLEGAL REQUEST
    EXPECT_EQ(r->data[2 + 12], 0x21);        // LOGICAL BLOCK ADDRESS OUT OF RANGE
}

// Follows one 512 KiB write through all its phases. 64 KiB go as immediate data and 448 KiB
// remain, which the target must ask for in R2Ts of 128, 128, 128 and 64 KiB, at offsets 65536,
// 196608, 327680 and 458752, with two of them open at a time.
TEST_F(ProtocolTest, WriteIsSolicitedInBurstsAfterTheFirstBurst) {
    auto s = session({{"InitialR2T", "No"}, {"ImmediateData", "Yes"}, {"FirstBurstLength", "65536"},
                      {"MaxBurstLength", "131072"}, {"MaxOutstandingR2T", "2"},
                      {"MaxRecvDataSegmentLength", "262144"}});
    const std::uint32_t length = 128 * 4096;  // 512 KiB
    const auto data = pattern(length, 99);
    // The whole first burst as immediate data; F: no unsolicited Data-Out follows.
    s->send(s->scsi_command(0x41, write10(100, 128), length, false, true, true), std::span(data).first(65536));

    std::uint32_t r2t_sn = 0;
    std::uint32_t next_offset = 65536;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> outstanding;  // TTT, offset
    // Receives one R2T and checks that it continues exactly where the last one stopped. The wanted
    // length is a full burst or what is left: at offset 458752 only 65536 bytes remain, so the
    // last R2T is half a burst. An ASSERT in here leaves the lambda, not the test.
    auto take_r2t = [&] {
        auto r = s->receive();
        ASSERT_TRUE(r);
        ASSERT_EQ(r->header.op(), opcode::ready_to_transfer);
        EXPECT_EQ(r->header.get(r2t_fields::r2t_sn), r2t_sn++);
        EXPECT_EQ(r->header.get(r2t_fields::buffer_offset), next_offset);
        const std::uint32_t want = std::min<std::uint32_t>(131072, length - next_offset);
        EXPECT_EQ(r->header.get(r2t_fields::desired_data_transfer_length), want);
        outstanding.emplace_back(r->header.get(r2t_fields::target_transfer_tag), next_offset);
        next_offset += want;
    };
    take_r2t();
    take_r2t();  // MaxOutstandingR2T 2: two at once
    // R2Ts are answered oldest first. Once a burst is complete the target has a free place among
    // its two and must send the next R2T, but only while there are bytes it has not asked for yet.
    while (!outstanding.empty()) {
        auto [ttt, offset] = outstanding.front();
        outstanding.erase(outstanding.begin());
        const std::uint32_t burst = std::min<std::uint32_t>(131072, length - offset);
        // Each burst goes out in 64 KiB parts whose number is also the DataSN, so it starts at 0
        // for every R2T. F is set on the last part, which for the final 64 KiB burst is the first
        // one.
        for (std::uint32_t part = 0; part < burst / 65536; ++part) {
            const std::uint32_t at = offset + part * 65536;
            s->send(data_out(0x41, ttt, part, at, part + 1 == burst / 65536), std::span(data).subspan(at, 65536));
        }
        if (next_offset < length) take_r2t();
    }
    auto r = s->receive();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->header.op(), opcode::scsi_response);
    EXPECT_EQ(r->header.get(scsi_response_fields::status), 0);
    // Four R2Ts were taken, numbered 0 to 3, so r2t_sn stands at 4 here.
    EXPECT_EQ(r->header.get(scsi_response_fields::exp_data_sn), r2t_sn) << "ExpDataSN counts the R2Ts";
    EXPECT_EQ(backend.read_back(first_disk, 100, 128), data);
}

TEST_F(ProtocolTest, LongCdbArrivesWholeThroughTheExtendedCdbAhs) {
    auto s = session();
    std::uint32_t itt = 0x50;
    for (std::size_t length : {32u, 260u}) {  // a common one and the longest
        SCOPED_TRACE(length);
        std::vector<std::uint8_t> cdb(length);
        for (std::size_t i = 0; i < cdb.size(); ++i) cdb[i] = static_cast<std::uint8_t>(0x70 + i);
        cdb[0] = 0x7f;                                  // variable length CDB
        cdb[7] = static_cast<std::uint8_t>(length - 8);  // additional CDB length
        // The header has room for 16 CDB bytes and the rest travels in the AHS. A 32-byte CDB
        // leaves 16 bytes, so AHSLength is 17 and the AHS takes 20 bytes. A 260-byte one leaves
        // 244, giving 245 and 248 bytes.
        const std::size_t beyond_field = length - 16;
        std::vector<std::uint8_t> ahs(padded_length(ahs_fields::extended_cdb + beyond_field), 0);
        store_be16(&ahs[0], static_cast<std::uint16_t>(1 + beyond_field));  // reserved byte and the CDB's rest
        ahs[2] = static_cast<std::uint8_t>(ahs_type::extended_cdb);
        std::copy(cdb.begin() + 16, cdb.end(), ahs.begin() + ahs_fields::extended_cdb);
        s->send(s->scsi_command(++itt, cdb, 0, false, false), {}, false, false, ahs);
        auto r = s->receive();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->header.op(), opcode::scsi_response);
        EXPECT_EQ(r->header.get(scsi_response_fields::status), 0x02) << "the fake knows no such command";
        ASSERT_FALSE(backend.cdbs_seen().empty());
        // The comparison covers the whole CDB, so a front end that lost the join between header
        // field and AHS, or passed on padding, would fail here.
        EXPECT_EQ(backend.cdbs_seen().back(), cdb);
    }
}

TEST_F(ProtocolTest, CdbLengthFromItsGroup) {
    auto s = session();
    // The top three bits of the opcode give the group, and group 1, to which 0x28 belongs, has
    // 10-byte commands. The header's CDB field is 16 bytes wide, so the six extra bytes do reach
    // the target and have to be cut off there.
    auto cdb = read10(0, 1);
    cdb.resize(16, 0xee);  // bytes past the 10 of READ(10) are not the command's
    s->send(s->scsi_command(0x52, cdb, 4096, true, false));
    ASSERT_TRUE(s->receive());
    EXPECT_EQ(backend.cdbs_seen().back(), read10(0, 1));
}

// The disk answers a code it does not know (INVALID COMMAND OPERATION CODE);
// the front end cannot tell such a CDB's length and hands on the whole field.
TEST_F(ProtocolTest, CdbWhoseGroupGivesNoLengthGoesToTheDiskWhole) {
    auto s = session();
    std::uint32_t itt = 0x53;
    // 0x60 and 0x7e are in group 3, 0xc1 in group 6 and 0xff in group 7. None of these groups
    // fixes a CDB length.
    for (std::uint8_t code : {0x60, 0x7e, 0xc1, 0xff}) {
        SCOPED_TRACE(static_cast<int>(code));
        std::vector<std::uint8_t> cdb(16);
        // Each byte gets its own value, so a CDB cut short or shifted on the way to the disk would
        // not compare equal.
        for (std::size_t i = 0; i < cdb.size(); ++i) cdb[i] = static_cast<std::uint8_t>(0x30 + i);
        cdb[0] = code;
        s->send(s->scsi_command(++itt, cdb, 0, false, false));
        auto r = s->receive();
        ASSERT_TRUE(r);
        ASSERT_EQ(r->header.op(), opcode::scsi_response);
        EXPECT_EQ(r->header.get(scsi_response_fields::status), 0x02);
        ASSERT_GE(r->data.size(), 2u + 14);
        EXPECT_EQ(r->data[2 + 2] & 0x0f, 0x05);  // ILLEGAL REQUEST
        EXPECT_EQ(r->data[2 + 12], 0x20);        // INVALID COMMAND OPERATION CODE
        ASSERT_FALSE(backend.cdbs_seen().empty());
        EXPECT_EQ(backend.cdbs_seen().back(), cdb);
    }
    expect_unharmed();
}

// Refusals of a SCSI Command and what each leaves in the CmdSN window. One
// refused after its CmdSN was taken gives the CmdSN back before the Reject
// goes out, so the Reject already shows ExpCmdSN and MaxCmdSN moved on; one
// refused before that leaves the CmdSN for the initiator to use again.
struct command_refusal {
    const char* behaviour;
    text_pairs keys;
    // The command's ITT is already in use by a write waiting for its data.
    bool itt_in_use;
    // The CDB is sent with an expected length of 4096 bytes and ITT 0x5000 in each row. Only
    // flags, AHS and data differ.
    std::vector<std::uint8_t> cdb;
    bool read;
    bool write;
    std::vector<std::uint8_t> ahs;
    std::vector<std::uint8_t> immediate_data;
    // Also decides whether the session negotiates a data digest at all, since without one there
    // would be nothing to spoil.
    bool spoil_data_digest;
    reject_reason reason;
    // Whether ExpCmdSN and MaxCmdSN in the Reject are each one higher than before the command, or
    // unchanged.
    bool cmd_sn_taken;
    // Whether the connection ends after the Reject. Where it stays open, the row goes on to send
    // another command.
    bool closes;
};

// Builds an AHS whose length field says `length` while it really occupies `bytes`. The two are
// independent so that the field can lie: (200, type, 8) claims 200 bytes inside a segment of 8.
// The length counts from the byte after the type, so a true one for 28 bytes is 25.
std::vector<std::uint8_t> ahs_announcing(std::uint16_t length, ahs_type type, std::size_t bytes) {
    std::vector<std::uint8_t> ahs(bytes, 0);
    store_be16(&ahs[ahs_fields::length], length);
    ahs[ahs_fields::type] = static_cast<std::uint8_t>(type);
    return ahs;
}

// Apart from the opcode all bytes are zero, the additional length in byte 7 included. An opcode
// whose length is not fixed is needed to get as far as the limit on the longest CDB.
std::vector<std::uint8_t> variable_length_cdb() {
    std::vector<std::uint8_t> c(16, 0);
    c[0] = 0x7f;
    return c;
}

// For the extended CDB rows, the CDB length is 16 plus the AHS length less one. A length of 2
// makes a WRITE(10) 17 bytes long, 25 makes a WRITE(16) 40 bytes long, and 246 makes 261 bytes,
// one more than the longest CDB of 260.
const command_refusal command_refusals[] = {
    // Refused after the CmdSN was taken.
    {"AhsRunningPastTheSegment", {}, false, read10(0, 1), true, false,
     ahs_announcing(200, ahs_type::bidirectional_read_length, 8), {}, false, reject_reason::invalid_pdu_field, true,
     false},
    {"AhsOfLengthZero", {}, false, read10(0, 1), true, false, ahs_announcing(0, ahs_type::extended_cdb, 4), {},
     false, reject_reason::invalid_pdu_field, true, false},
    // Bytes past a fixed-length code's own length would have the disk read
    // the CDB in a layout of another size (a WRITE(10) read as 17 bytes
    // writes nothing).
    {"ExtendedCdbAhsLengtheningAWrite10", {}, false, write10(1, 1), false, true,
     ahs_announcing(2, ahs_type::extended_cdb, 8), {}, false, reject_reason::invalid_pdu_field, true, false},
    {"ExtendedCdbAhsLengtheningAWrite16", {}, false, write16(1, 1), false, true,
     ahs_announcing(25, ahs_type::extended_cdb, 28), {}, false, reject_reason::invalid_pdu_field, true, false},
    {"ExtendedCdbAhsPastTheLongestCdb", {}, false, variable_length_cdb(), false, false,
     ahs_announcing(1 + 245, ahs_type::extended_cdb, 252), {}, false, reject_reason::invalid_pdu_field, true, false},
    {"BidirectionalWithoutReadLength", {}, false, write10(1, 1), true, true, {}, {}, false,
     reject_reason::protocol_error, true, false},
    {"ImmediateDataWhereNotNegotiated", solicited_only, false, write10(1, 1), false, true, {}, pattern(4096, 9),
     false, reject_reason::protocol_error, true, true},
    {"ImmediateDataForARead", {{"ImmediateData", "Yes"}}, false, read10(0, 1), true, false, {}, pattern(512, 9),
     false, reject_reason::protocol_error, true, true},
    {"ImmediateDataBeyondTheTransfer", {{"ImmediateData", "Yes"}}, false, write10(1, 1), false, true, {},
     pattern(8192, 9), false, reject_reason::protocol_error, true, true},
    // Refused before the CmdSN was looked at.
    {"TaskTagInUse", solicited_only, true, read10(0, 1), true, false, {}, {}, false, reject_reason::task_in_progress,
     false, false},
    {"ImmediateDataWithADataDigestError", {{"DataDigest", "CRC32C"}, {"ImmediateData", "Yes"}}, false,
     write10(1, 1), false, true, {}, pattern(4096, 9), true, reject_reason::data_digest_error, false, false},
};

// Each row runs in a session of its own, so its window and tags start fresh. The row reads the
// window with a ping, sends the command, and compares the window shown by the Reject with the one
// before. The bystander is the same throughout and is checked after each row.
TEST_F(ProtocolTest, RefusedCommandsLeaveTheCmdSnWindowRight) {
    for (const auto& row : command_refusals) {
        SCOPED_TRACE(row.behaviour);
        const bool data_digest = row.spoil_data_digest;
        auto s = session(row.keys, false, data_digest);
        ASSERT_EQ(s->data_digest, data_digest);
        constexpr std::uint32_t itt = 0x5000;
        if (row.itt_in_use) {
            // This write gets its R2T and then no data, so it keeps ITT 0x5000 in use while the
            // row's command arrives with the same tag.
            s->send(s->scsi_command(itt, write10(3, 1), 4096, false, true));
            auto r2t = s->receive();
            ASSERT_TRUE(r2t);
            ASSERT_EQ(r2t->header.op(), opcode::ready_to_transfer);
        }
        // The window as it stands just before the refused command.
        s->send(s->nop_out(0x5001));
        auto ping = s->receive();
        ASSERT_TRUE(ping);
        ASSERT_EQ(ping->header.op(), opcode::nop_in);
        const std::uint32_t expected = ping->header.get(target_sequence_fields::exp_cmd_sn);
        const std::uint32_t maximum = ping->header.get(target_sequence_fields::max_cmd_sn);
        const auto seen = backend.commands_seen();

        auto h = s->scsi_command(itt, row.cdb, 4096, row.read, row.write);
        // Makes sure that the command is the next one the target expects. With another CmdSN it
        // would be dropped for being out of order and no Reject would come.
        ASSERT_EQ(h.get(scsi_command_fields::cmd_sn), expected);
        s->send(h, row.immediate_data, false, row.spoil_data_digest, row.ahs);
        auto reject = s->receive();
        expect_reject(reject, row.reason, h);
        ASSERT_TRUE(reject);
        // A command that took its CmdSN moves both ends of the window by one. One refused earlier
        // moves neither, and the two comparisons below then ask for the old values.
        const std::uint32_t given_back = row.cmd_sn_taken ? 1 : 0;
        EXPECT_EQ(reject->header.get(target_sequence_fields::exp_cmd_sn), expected + given_back);
        EXPECT_EQ(reject->header.get(target_sequence_fields::max_cmd_sn), maximum + given_back)
            << "a CmdSN taken is given back before the Reject is sent";
        EXPECT_EQ(backend.commands_seen(), seen) << "nothing reaches the port";

        if (row.closes) {
            EXPECT_TRUE(s->wait_closed());
        } else {
            // The next command is numbered as the Reject said, and is taken.
            auto next = s->scsi_command(0x5002, test_unit_ready, 0, false, false);
            // Set by hand because the right number depends on the row. If the CmdSN was not taken,
            // the refused command's own number has to be used again, or the target would see a
            // gap.
            next.set(scsi_command_fields::cmd_sn, expected + given_back);
            s->send(next);
            auto r = s->receive();
            ASSERT_TRUE(r);
            EXPECT_EQ(r->header.op(), opcode::scsi_response);
            EXPECT_EQ(r->header.get(common_fields::initiator_task_tag), 0x5002u);
        }
        expect_unharmed();
    }
}

// The login's last read took the command too: it must be served from the
// bytes already read, not wait for more to arrive.
TEST_F(ProtocolTest, CommandInTheSegmentOfTheFinalLoginRequestIsServed) {
    raw_initiator s(port);
    // Framed before the login and handed to it, so that both requests are sent together. No
    // digests are negotiated by this login, so the frame needs none.
    auto command = s.scsi_command(0x58, read10(0, 1), 4096, true, false);
    // The Login Request is immediate: the command is numbered as it is.
    command.set(scsi_command_fields::cmd_sn, s.cmd_sn());
    auto reply = s.login(name_of(first_disk), {}, s.frame(command));
    ASSERT_EQ(reply.header.get(login_response_fields::status), 0);
    ASSERT_EQ(reply.header.get(login_response_fields::next_stage), 3);
    // A limit of its own. If the target waited for new bytes before looking at those it already
    // holds, nothing would wake it here and this wait would run out.
    auto in = s.receive(5s);
    ASSERT_TRUE(in) << "the command was not answered while nothing more came";
    ASSERT_EQ(in->header.op(), opcode::data_in);
    EXPECT_EQ(in->header.get(common_fields::initiator_task_tag), 0x58u);
    EXPECT_EQ(in->data, backend.read_back(first_disk, 0, 1));
}

TEST_F(ProtocolTest, LoginToAbsentTargetIsNotFound) {
    raw_initiator s(port);
    // No disk was added at target 9, so the name is well formed but leads nowhere.
    auto reply = s.login(name_of({0, 9}));
    EXPECT_EQ(reply.header.get(login_response_fields::status), static_cast<std::uint16_t>(login_status::not_found));
    EXPECT_TRUE(s.wait_closed());
    expect_unharmed();
}

TEST_F(ProtocolTest, LongSendTargetsAnswerComesInParts) {
    // Nine more disks beside the first make ten targets, whose names and addresses do not fit into
    // one answer of 512 bytes.
    for (std::uint8_t t = 1; t < 10; ++t) backend.add_disk({0, t});
    raw_initiator s(port);
    // The empty target name makes this a discovery session, the kind in which SendTargets=All is
    // allowed.
    auto reply = s.login("", {{"MaxRecvDataSegmentLength", "512"}});
    ASSERT_EQ(reply.header.get(login_response_fields::status), 0);

    pdu_header h(opcode::text_request);
    h.set(common_fields::immediate, true);
    h.set(common_fields::final, true);
    h.set(common_fields::initiator_task_tag, 0x61);
    h.set(text_request_fields::target_transfer_tag, reserved_tag);
    h.set(text_request_fields::cmd_sn, s.cmd_sn());
    s.send(h, serialize_text({{"SendTargets", "All"}}));
    std::vector<std::uint8_t> text;
    int parts = 0;
    // Collects the parts until one has F set. Each earlier part must carry the C bit and a tag,
    // which the next request returns. The text is parsed only when it is complete, because a part
    // may end in the middle of a pair.
    while (true) {
        auto r = s.receive();
        ASSERT_TRUE(r);
        ASSERT_EQ(r->header.op(), opcode::text_response);
        ASSERT_LE(r->data.size(), 512u) << "within the initiator's limit";
        text.insert(text.end(), r->data.begin(), r->data.end());
        ++parts;
        if (r->header.get(common_fields::final)) break;
        ASSERT_TRUE(r->header.get(text_response_fields::continue_));
        // An empty request with the target's tag asks for the rest.
        h.set(text_request_fields::target_transfer_tag, r->header.get(text_response_fields::target_transfer_tag));
        // The same header is sent again with the same ITT, since all parts belong to one task, and
        // with no text.
        s.send(h);
    }
    EXPECT_GT(parts, 1);
    auto pairs = parse_text(text);
    ASSERT_TRUE(pairs);
    int names = 0;
    for (auto& [k, v] : *pairs) {
        if (k == "TargetName") ++names;
        if (k == "TargetAddress") {
            EXPECT_EQ(v, portal() + ",1");
        }
    }
    EXPECT_EQ(names, 10);
}

// Builds a task management request. It is immediate, so it carries the current CmdSN without using
// it up. The command it is aimed at is named twice, by its ITT and by the CmdSN that command was
// sent with.
pdu_header task_management(raw_initiator& s, std::uint32_t itt, task_function f, std::uint32_t referenced,
                           std::uint32_t ref_cmd_sn) {
    pdu_header h(opcode::task_management_request);
    h.set(common_fields::immediate, true);
    h.set(common_fields::final, true);
    h.set(task_request_fields::function, static_cast<std::uint8_t>(f));
    h.set(common_fields::initiator_task_tag, itt);
    h.set(task_request_fields::referenced_task_tag, referenced);
    h.set(task_request_fields::cmd_sn, s.cmd_sn());
    h.set(task_request_fields::ref_cmd_sn, ref_cmd_sn);
    return h;
}

TEST_F(ProtocolTest, AbortedCommandGetsNoAnswerAfterTheTaskResponse) {
    auto s = session();
    backend.hold_commands(true);
    auto read = s->scsi_command(0x90, read10(0, 1), 4096, true, false);
    s->send(read);
    // The abort must find the read at the backend. Sent too early, it could meet a command that
    // had not been passed on yet.
    ASSERT_TRUE(backend.wait_for_held(1, 10s));
    s->send(task_management(*s, 0x91, task_function::abort_task, 0x90, read.get(scsi_command_fields::cmd_sn)));
    auto r = s->receive();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->header.op(), opcode::task_management_response);
    EXPECT_EQ(r->header.get(common_fields::initiator_task_tag), 0x91u);
    EXPECT_EQ(r->header.get(task_response_fields::response), 0);
    ASSERT_EQ(backend.task_requests().size(), 1u);
    EXPECT_EQ(backend.task_requests()[0].srb_function, 0x10);
    // The fake gave up the read as part of the abort, so nothing is left that could complete
    // later.
    EXPECT_EQ(backend.held_count(), 0u);
    expect_ping(*s, 0x92);  // and no SCSI Response for the aborted read came first
    backend.hold_commands(false);
    expect_unharmed();
}

TEST_F(ProtocolTest, AbortThePortRefusesLetsTheCommandFinish) {
    backend.set_task_management_status(0x22);  // SRB_STATUS_BAD_FUNCTION, as the driver answers
    auto s = session();
    backend.hold_commands(true);
    auto read = s->scsi_command(0x93, read10(0, 1), 4096, true, false);
    s->send(read);
    ASSERT_TRUE(backend.wait_for_held(1, 10s));
    s->send(task_management(*s, 0x94, task_function::abort_task, 0x93, read.get(scsi_command_fields::cmd_sn)));
    auto r = s->receive();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->header.op(), opcode::task_management_response);
    EXPECT_EQ(r->header.get(task_response_fields::response),
              static_cast<std::uint8_t>(task_response::function_not_supported));
    // The refused abort has changed nothing for the read. Once released it must end as usual, with
    // its data and its status in one Data-In.
    backend.release_held();
    auto data = s->receive();
    ASSERT_TRUE(data);
    EXPECT_EQ(data->header.op(), opcode::data_in);
    EXPECT_EQ(data->header.get(common_fields::initiator_task_tag), 0x93u);
    EXPECT_TRUE(data->header.get(data_in_fields::status_present));
    backend.hold_commands(false);
    expect_unharmed();
}

TEST_F(ProtocolTest, AbortOfAnUnknownTaskSaysSo) {
    auto s = session();
    // Tag 0x4242 was not used in this session, and RefCmdSN is a number below the current one, so
    // there is nothing to match.
    s->send(task_management(*s, 0x95, task_function::abort_task, 0x4242, s->cmd_sn() - 1));
    auto r = s->receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.get(task_response_fields::response),
              static_cast<std::uint8_t>(task_response::task_does_not_exist));
    // The answer comes from the front end's own knowledge of its tasks, and the backend is not
    // asked.
    EXPECT_TRUE(backend.task_requests().empty());
}

TEST_F(ProtocolTest, DiskGoingAwayEndsCommandsWithTargetFailureAndCloses) {
    auto s = session();
    backend.hold_commands(true);
    s->send(s->scsi_command(0x96, read10(0, 1), 4096, true, false));
    s->send(s->scsi_command(0x97, read10(1, 1), 4096, true, false));
    ASSERT_TRUE(backend.wait_for_held(2, 10s));
    backend.remove_disk(first_disk);
    // The two reads may end in either order, so their tags are gathered in a set. Two different
    // tags also prove that neither read was answered twice.
    std::set<std::uint32_t> ended;
    for (int i = 0; i < 2; ++i) {
        auto r = s->receive();
        ASSERT_TRUE(r);
        ASSERT_EQ(r->header.op(), opcode::scsi_response);
        EXPECT_EQ(r->header.get(scsi_response_fields::response),
                  static_cast<std::uint8_t>(scsi_service_response::target_failure));
        ended.insert(r->header.get(common_fields::initiator_task_tag));
    }
    EXPECT_EQ(ended, (std::set<std::uint32_t>{0x96, 0x97}));
    EXPECT_TRUE(s->wait_closed());
    EXPECT_TRUE(bystander->wait_closed()) << "every session of the disk closes";
}

// The port may finish a write after the front end has stopped: its end
// finds what it gives back still there.
TEST_F(ProtocolTest, WriteAtThePortWhenTheFrontEndStopsEndsCleanly) {
    auto s = session({{"ImmediateData", "Yes"}});
    backend.hold_commands(true);
    const auto data = pattern(4096, 0x61);
    s->send(s->scsi_command(0x98, write10(70, 1), 4096, false, true), data);
    ASSERT_TRUE(backend.wait_for_held(1, 10s));
    // Destroys the front end while the backend still holds a write that will call back into it.
    // From here on there is no session, and the only way to see the write end is to look at the
    // disk.
    target.reset();
    backend.hold_commands(false);
    backend.release_held();
    // The fake completes on its own thread: the write has ended once its
    // data is on the disk.
    bool written = false;
    for (auto until = std::chrono::steady_clock::now() + 10s; !written && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(1ms))
        written = backend.read_back(first_disk, 70, 1) == data;
    EXPECT_TRUE(written);
}

TEST_F(ProtocolTest, TextRequestContinuedOverTwoPdus) {
    raw_initiator s(port);
    ASSERT_EQ(s.login("").header.get(login_response_fields::status), 0);
    const auto text = serialize_text({{"SendTargets", "All"}});
    // Cuts the text inside the key, after "SendT". The target cannot make sense of the first piece
    // alone and has to keep it until the rest has come.
    const std::size_t cut = 5;
    pdu_header h(opcode::text_request);
    h.set(common_fields::immediate, true);
    h.set(text_request_fields::continue_, true);
    h.set(common_fields::initiator_task_tag, 0x62);
    h.set(text_request_fields::target_transfer_tag, reserved_tag);
    h.set(text_request_fields::cmd_sn, s.cmd_sn());
    // C is set and F is clear, so the target must not answer yet. It replies with an empty Text
    // Response whose tag the second piece has to carry.
    s.send(h, std::span(text).first(cut));
    auto ack = s.receive();
    ASSERT_TRUE(ack);
    ASSERT_EQ(ack->header.op(), opcode::text_response);
    EXPECT_TRUE(ack->data.empty());
    EXPECT_FALSE(ack->header.get(common_fields::final));
    // The rest goes with the tag the target gave.
    h.set(text_request_fields::continue_, false);
    h.set(common_fields::final, true);
    h.set(text_request_fields::target_transfer_tag, ack->header.get(text_response_fields::target_transfer_tag));
    s.send(h, std::span(text).subspan(cut));
    auto r = s.receive();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->header.get(common_fields::final));
    EXPECT_EQ(parse_text(r->data), (text_pairs{{"TargetName", name_of(first_disk)}, {"TargetAddress", portal() + ",1"}}));
}

TEST_F(ProtocolTest, DigestsCoverWhatTheTargetSends) {
    auto s = session({{"HeaderDigest", "CRC32C"}, {"DataDigest", "CRC32C"}, {"MaxRecvDataSegmentLength", "8192"}},
                     true, true);
    // Confirms that both digests are in use after the login. Otherwise the rest would pass without
    // checking a single one.
    ASSERT_TRUE(s->header_digest && s->data_digest);
    // Three Data-In PDUs (8 KiB, 8 KiB, 4 KiB) and one with sense: each
    // digest is checked as it arrives.
    s->send(s->scsi_command(0x23, read10(0, 5), 5 * 4096, true, false));
    std::vector<std::uint8_t> got;
    while (true) {
        auto in = s->receive();
        ASSERT_TRUE(in);
        ASSERT_EQ(in->header.op(), opcode::data_in);
        got.insert(got.end(), in->data.begin(), in->data.end());
        if (in->header.get(data_in_fields::status_present)) break;
    }
    EXPECT_EQ(got, backend.read_back(first_disk, 0, 5));
    s->send(s->scsi_command(0x24, read10(ram_disk_backend::block_count, 1), 4096, true, false));
    auto r = s->receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.get(scsi_response_fields::status), 0x02);
}

TEST_F(ProtocolTest, SendTargetsInANormalSessionNamesItsOwnTarget) {
    // A second target exists, so naming only the session's own is a real choice here and not just
    // all there is.
    backend.add_disk({0, 1});
    auto s = session();
    pdu_header h(opcode::text_request);
    h.set(common_fields::immediate, true);
    h.set(common_fields::final, true);
    h.set(common_fields::initiator_task_tag, 0x63);
    h.set(text_request_fields::target_transfer_tag, reserved_tag);
    h.set(text_request_fields::cmd_sn, s->cmd_sn());
    // The empty value asks about the target of this session. One header serves both rows: the
    // request is immediate, so its CmdSN is not used up and stays right for the second.
    struct row {
        const char* value;
        text_pairs expected;
    } rows[] = {
        {"", {{"TargetName", name_of(first_disk)}, {"TargetAddress", portal() + ",1"}}},
        {"All", {{"SendTargets", "Reject"}}},  // All belongs to discovery sessions
    };
    for (auto& r : rows) {
        s->send(h, serialize_text({{"SendTargets", r.value}}));
        auto reply = s->receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(parse_text(reply->data), r.expected) << "SendTargets=" << r.value;
    }
}

// With no command outstanding, the response is the next PDU and the close follows it directly.
TEST_F(ProtocolTest, LogoutClosesTheSession) {
    auto s = session();
    pdu_header h(opcode::logout_request);
    h.set(common_fields::immediate, true);
    h.set(common_fields::final, true);
    h.set(logout_request_fields::reason, static_cast<std::uint8_t>(logout_reason::close_session));
    h.set(common_fields::initiator_task_tag, 0x64);
    h.set(logout_request_fields::cmd_sn, s->cmd_sn());
    s->send(h);
    auto r = s->receive();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->header.op(), opcode::logout_response);
    EXPECT_EQ(r->header.get(logout_response_fields::response), 0);
    EXPECT_EQ(r->header.get(common_fields::initiator_task_tag), 0x64u);
    EXPECT_TRUE(s->wait_closed());
    expect_unharmed();
}

// A completion that finds the worker asleep is answered by the completing
// thread; the worker must still see what that answer changed. Here the
// last command's answer lets a waiting Logout finish: the connection closes
// then, not when the worker's wait for the drain runs out.
TEST_F(ProtocolTest, LogoutWaitingForTheLastCommandClosesAsSoonAsItIsAnswered) {
    // Holds a read at the backend and sends a Logout behind it. The order of the two answers is
    // fixed: the read's data first, then the Logout Response, then the close, since a session is
    // not logged out with a command still open.
    auto s = session();
    backend.hold_commands(true);
    s->send(s->scsi_command(0x68, read10(0, 1), 4096, true, false));
    ASSERT_TRUE(backend.wait_for_held(1, 10s));
    pdu_header h(opcode::logout_request);
    h.set(common_fields::immediate, true);
    h.set(common_fields::final, true);
    h.set(logout_request_fields::reason, static_cast<std::uint8_t>(logout_reason::close_session));
    h.set(common_fields::initiator_task_tag, 0x69);
    h.set(logout_request_fields::cmd_sn, s->cmd_sn());
    s->send(h);
    std::this_thread::sleep_for(50ms);  // the worker is asleep, waiting for the read or the drain limit
    backend.release_held();

    auto read = s->receive();
    ASSERT_TRUE(read);
    ASSERT_EQ(read->header.op(), opcode::data_in);
    EXPECT_EQ(read->header.get(common_fields::initiator_task_tag), 0x68u);
    EXPECT_EQ(read->data, backend.read_back(first_disk, 0, 1));
    auto r = s->receive();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->header.op(), opcode::logout_response);
    EXPECT_EQ(r->header.get(common_fields::initiator_task_tag), 0x69u);
    // Well within the 5 s the worker would otherwise sleep.
    EXPECT_TRUE(s->wait_closed(1s));
    backend.hold_commands(false);
    expect_unharmed();
}

// Answers queued beyond what the socket takes at once (the initiator is not
// reading) go out whole and in order once it reads: the completing thread
// sends what fits without waiting, the worker the rest.
TEST_F(ProtocolTest, ReadsLargerThanTheSocketTakesArriveWholeWhenTheInitiatorReadsLate) {
    // Two reads of 8 MiB lie side by side, at LBA 100 and at 100 + 2048. Their patterns have
    // different seeds, so data delivered under the wrong tag would show.
    auto s = session({{"HeaderDigest", "CRC32C"}, {"DataDigest", "CRC32C"}, {"MaxRecvDataSegmentLength", "262144"},
                      {"MaxBurstLength", "1048576"}},
                     true, true);
    constexpr std::uint16_t blocks = 2048;  // 8 MiB each
    const auto first = pattern(blocks * 4096, 0x31), second = pattern(blocks * 4096, 0x73);
    backend.fill(first_disk, 100, first);
    backend.fill(first_disk, 100 + blocks, second);
    backend.hold_commands(true);
    s->send(s->scsi_command(0x6a, read10(100, blocks), blocks * 4096, true, false));
    s->send(s->scsi_command(0x6b, read10(100 + blocks, blocks), blocks * 4096, true, false));
    ASSERT_TRUE(backend.wait_for_held(2, 10s));
    std::this_thread::sleep_for(20ms);  // the worker is asleep
    backend.release_held();
    // Nothing is received during this pause, so the socket buffers fill up and the sender has to
    // stop partway.
    std::this_thread::sleep_for(200ms);  // the initiator reads late

    std::map<std::uint32_t, std::vector<std::uint8_t>> got;
    std::set<std::uint32_t> with_status;
    // PDUs of the two reads may alternate, so each is put together under its own ITT. Requiring
    // the offset to equal the bytes already received rules out a gap, a repeat or a change of
    // order within one read.
    while (with_status.size() < 2) {
        auto in = s->receive();
        ASSERT_TRUE(in) << "closed before both reads ended";
        ASSERT_EQ(in->header.op(), opcode::data_in);
        const std::uint32_t itt = in->header.get(common_fields::initiator_task_tag);
        auto& data = got[itt];
        ASSERT_EQ(in->header.get(data_in_fields::buffer_offset), data.size()) << "read " << itt;
        data.insert(data.end(), in->data.begin(), in->data.end());
        if (in->header.get(data_in_fields::status_present)) {
            EXPECT_EQ(in->header.get(data_in_fields::status), 0);
            with_status.insert(itt);
        }
    }
    EXPECT_TRUE(got[0x6a] == first) << "the first read's data";
    EXPECT_TRUE(got[0x6b] == second) << "the second read's data";
    backend.hold_commands(false);
    expect_ping(*s, 0x6c);
    expect_unharmed();
}

TEST_F(ProtocolTest, ResidualsTellWhatDidNotFit) {
    auto s = session();
    // The residual is the difference between the length the initiator expected and what the disk
    // had. One block against 8192 bytes leaves 4096 unused, an underflow. Two blocks against 4096
    // leave 4096 undelivered, an overflow, and just the first 4096 bytes are sent.
    struct row {
        const char* what;
        std::uint16_t blocks;
        std::uint32_t expected_length;
        std::size_t data;
        bool underflow, overflow;
        std::uint32_t residual;
    } rows[] = {
        {"exact", 2, 8192, 8192, false, false, 0},
        {"room for more than the disk sends", 1, 8192, 4096, true, false, 4096},
        {"the disk had more than room", 2, 4096, 4096, false, true, 4096},
    };
    std::uint32_t itt = 0x300;
    for (const auto& r : rows) {
        s->send(s->scsi_command(++itt, read10(0, r.blocks), r.expected_length, true, false));
        auto in = s->receive();
        ASSERT_TRUE(in) << r.what;
        ASSERT_EQ(in->header.op(), opcode::data_in) << r.what;
        EXPECT_TRUE(in->header.get(data_in_fields::status_present)) << r.what;
        EXPECT_EQ(in->data.size(), r.data) << r.what;
        EXPECT_EQ(in->header.get(data_in_fields::underflow), r.underflow) << r.what;
        EXPECT_EQ(in->header.get(data_in_fields::overflow), r.overflow) << r.what;
        EXPECT_EQ(in->header.get(data_in_fields::residual_count), r.residual) << r.what;
    }
}

TEST_F(ProtocolTest, WriteResidualsTellWhatTheDiskDidNotTake) {
    auto s = session();
    // In the second row 8192 bytes are sent but the CDB writes one block, so 4096 bytes are left
    // over and reported as an underflow.
    struct row {
        const char* what;
        std::uint16_t blocks;
        std::uint32_t expected_length;
        bool underflow;
        std::uint32_t residual;
    } rows[] = {
        {"exact", 2, 8192, false, 0},
        {"more data than the blocks written", 1, 8192, true, 4096},
    };
    std::uint32_t itt = 0x320;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The seed is taken from the ITT before it is raised, 0x20 for the first row and 0x21 for
        // the second. What the first row left at the same blocks cannot pass for the second row's
        // data.
        const auto data = pattern(r.expected_length, static_cast<std::uint8_t>(itt));
        // All of it as immediate data: nothing is solicited.
        s->send(s->scsi_command(++itt, write10(40, r.blocks), r.expected_length, false, true), data);
        auto response = s->receive();
        ASSERT_TRUE(response);
        ASSERT_EQ(response->header.op(), opcode::scsi_response);
        EXPECT_EQ(response->header.get(scsi_response_fields::status), 0);
        EXPECT_EQ(response->header.get(scsi_response_fields::underflow), r.underflow);
        EXPECT_FALSE(response->header.get(scsi_response_fields::overflow));
        EXPECT_EQ(response->header.get(scsi_response_fields::residual_count), r.residual);
        EXPECT_EQ(backend.read_back(first_disk, 40, r.blocks),
                  std::vector<std::uint8_t>(data.begin(), data.begin() + r.blocks * 4096));
    }
}

// ------------------------------------------------------------ bad input

TEST_F(ProtocolTest, TruncatedPduClosesOnlyThatConnection) {
    auto s = session();
    auto h = s->scsi_command(0x71, test_unit_ready, 0, false, false);
    // 30 of the header's 48 bytes and then the end of the stream. The target is left waiting for
    // the other 18, which cannot come any more, and has to treat that as the end of the
    // connection.
    s->send_bytes(std::span(h.bytes).first(30));
    s->finish_sending();
    EXPECT_TRUE(s->wait_closed());
    expect_unharmed();
}

TEST_F(ProtocolTest, OversizedDataSegmentIsRejectedAndClosed) {
    auto s = session();
    auto h = s->nop_out(0x72);
    h.set(common_fields::data_segment_length, 4 * 1024 * 1024);  // beyond the 256 KiB we declared
    // The header alone is sent. The target must refuse on the announced length, before it sets
    // aside memory or waits for 4 MiB that do not come.
    s->send_bytes(h.bytes);
    expect_reject(s->receive(), reject_reason::protocol_error, h);
    EXPECT_TRUE(s->wait_closed());
    expect_unharmed();
}

TEST_F(ProtocolTest, UnknownOpcodeIsRejectedAndTheSessionGoesOn) {
    auto s = session();
    pdu_header h;
    h.bytes[0] = 0x1e;  // no such initiator opcode
    // The ITT is among the header bytes that expect_reject compares, so it gets a value that can
    // be recognised.
    h.set(common_fields::initiator_task_tag, 0x73);
    s->send(h);
    expect_reject(s->receive(), reject_reason::command_not_supported, h);
    expect_ping(*s, 0x74);
    expect_unharmed();
}

TEST_F(ProtocolTest, HeaderDigestErrorClosesTheConnection) {
    auto s = session({{"HeaderDigest", "CRC32C"}}, true);
    ASSERT_TRUE(s->header_digest);
    // A good exchange first. Without it, a close caused by a digest set up wrongly would look like
    // the result of the spoiled one.
    expect_ping(*s, 0x75);  // digests on and right
    // With a wrong header digest the length in the header cannot be relied on, so the start of the
    // next PDU is unknown and the connection has to end.
    s->send(s->nop_out(0x76), {}, /*spoil_header_digest=*/true);
    EXPECT_TRUE(s->wait_closed());
    expect_unharmed();
}

TEST_F(ProtocolTest, DataDigestErrorOnANopIsRejected) {
    auto s = session({{"HeaderDigest", "CRC32C"}, {"DataDigest", "CRC32C"}}, true, true);
    ASSERT_TRUE(s->data_digest);
    auto h = s->nop_out(0x77);
    const std::vector<std::uint8_t> payload(100, 0x5a);
    // The header is sound here, so the target knows where the damaged data end and can go on with
    // the PDU that follows.
    s->send(h, payload, false, /*spoil_data_digest=*/true);
    auto reply = s->receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header.op(), opcode::reject);
    EXPECT_EQ(reply->header.get(reject_fields::reason), static_cast<std::uint8_t>(reject_reason::data_digest_error));
    expect_ping(*s, 0x78);
    expect_unharmed();
}

// Two answers are due, in this order: a Reject for the damaged Data-Out, then the end of the write
// itself in CHECK CONDITION. The session survives, unlike after a header digest error.
TEST_F(ProtocolTest, DataDigestErrorOnWriteDataEndsTheCommandWithoutWriting) {
    auto s = session({{"DataDigest", "CRC32C"}, {"InitialR2T", "Yes"}, {"ImmediateData", "No"}}, false, true);
    ASSERT_TRUE(s->data_digest);
    const auto seen = backend.commands_seen();
    // Immediate and unsolicited data are off, so the damaged PDU is the only one that carries any
    // of the write's data.
    s->send(s->scsi_command(0x79, write10(2, 1), 4096, false, true));
    auto r2t = s->receive();
    ASSERT_TRUE(r2t);
    ASSERT_EQ(r2t->header.op(), opcode::ready_to_transfer);
    const auto ttt = r2t->header.get(r2t_fields::target_transfer_tag);
    s->send(data_out(0x79, ttt, 0, 0, true), pattern(4096, 1), false, /*spoil_data_digest=*/true);
    auto reject = s->receive();
    ASSERT_TRUE(reject);
    EXPECT_EQ(reject->header.op(), opcode::reject);
    EXPECT_EQ(reject->header.get(reject_fields::reason), static_cast<std::uint8_t>(reject_reason::data_digest_error));
    auto r = s->receive();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->header.op(), opcode::scsi_response);
    EXPECT_EQ(r->header.get(scsi_response_fields::status), 0x02);
    ASSERT_GE(r->data.size(), 2u + 14);
    EXPECT_EQ(r->data[2 + 2] & 0x0f, 0x0b);  // ABORTED COMMAND
    EXPECT_EQ(r->data[2 + 12], 0x47);        // PROTOCOL SERVICE CRC ERROR
    EXPECT_EQ(r->data[2 + 13], 0x05);
    EXPECT_EQ(backend.commands_seen(), seen) << "the damaged write never reached the disk";
    expect_unharmed();
}

TEST_F(ProtocolTest, CommandOutsideTheWindowIsIgnored) {
    auto s = session();
    auto h = s->scsi_command(0x7a, test_unit_ready, 0, false, false);
    const std::uint32_t right = h.get(scsi_command_fields::cmd_sn);
    // One number far beyond the window and one just before it, which has been used already. The
    // arithmetic is unsigned, so right - 1 is meaningful even if right were 0.
    for (std::uint32_t wrong : {right + 1000, right - 1}) {
        h.set(scsi_command_fields::cmd_sn, wrong);
        s->send(h);
    }
    // The ping's answer comes first: nothing answered the ignored commands.
    expect_ping(*s, 0x7b);
    // The same header is sent with its proper number. That it is accepted shows that the ignored
    // copies neither used up a CmdSN nor left ITT 0x7a in use.
    h.set(scsi_command_fields::cmd_sn, right);
    s->send(h);
    auto r = s->receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.op(), opcode::scsi_response);
    EXPECT_EQ(r->header.get(common_fields::initiator_task_tag), 0x7au);
    EXPECT_EQ(r->header.get(scsi_response_fields::exp_cmd_sn), right + 1);
    expect_unharmed();
}

TEST_F(ProtocolTest, MoreDataOutThanAskedClosesWithoutWriting) {
    auto s = session(solicited_only);
    const auto seen = backend.commands_seen();
    s->send(s->scsi_command(0x7c, write10(1, 1), 4096, false, true));
    auto r2t = s->receive();
    ASSERT_TRUE(r2t);
    ASSERT_EQ(r2t->header.op(), opcode::ready_to_transfer);
    // The R2T asked for 4096 bytes and this PDU brings 8192. Tag, DataSN and offset are all right,
    // so the length is the only thing to object to.
    auto h = data_out(0x7c, r2t->header.get(r2t_fields::target_transfer_tag), 0, 0, true);
    s->send(h, pattern(8192, 5));
    expect_reject(s->receive(), reject_reason::protocol_error, h);
    EXPECT_TRUE(s->wait_closed());
    EXPECT_EQ(backend.commands_seen(), seen);
    expect_unharmed();
}

// DataSN counts the PDUs of a sequence from 0, one by one. One that is not
// the next means a PDU lost to a digest error: the write ends in CHECK
// CONDITION (PROTOCOL SERVICE CRC ERROR) once its data is in, never reaches
// the disk, and the session goes on. The last four rows are what libiscsi's
// DataSN test sends (unsolicited, one block a PDU).
TEST_F(ProtocolTest, DataSnOutOfOrderEndsTheCommandWithoutWriting) {
    struct row {
        const char* what;
        bool solicited;
        std::vector<std::uint32_t> data_sns;  // one per 4096-byte PDU, offsets in order
    } rows[] = {
        {"solicited, backwards", true, {0, 2, 1, 3}},
        {"solicited, repeated", true, {0, 1, 1, 2}},
        {"solicited, skipping", true, {0, 1, 3, 4}},
        {"solicited, not from 0", true, {1, 2, 3, 4}},
        {"solicited, the only PDU numbered -1", true, {0xffffffff}},
        {"unsolicited, backwards", false, {0, 2, 1, 3}},
        {"unsolicited, repeated", false, {0, 0, 1, 2}},
        {"unsolicited, skipping", false, {0, 2, 3, 4}},
        {"unsolicited, not from 0", false, {1, 2, 3, 4}},
        {"libiscsi: two PDUs numbered 0", false, {0, 0}},
        {"libiscsi: the only PDU numbered 27", false, {27}},
        {"libiscsi: the only PDU numbered -1", false, {0xffffffff}},
        {"libiscsi: two PDUs in reverse order", false, {1, 0}},
    };
    auto s = session({{"InitialR2T", "Yes"}, {"ImmediateData", "No"}, {"DataPDUInOrder", "Yes"}});
    auto u = session({{"InitialR2T", "No"}, {"ImmediateData", "No"}, {"DataPDUInOrder", "Yes"}});
    std::uint32_t itt = 0x7f00;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        raw_initiator& i = r.solicited ? *s : *u;
        const auto seen = backend.commands_seen();
        const auto blocks = static_cast<std::uint16_t>(r.data_sns.size());
        const std::uint32_t length = blocks * 4096u;
        const auto data = pattern(length, static_cast<std::uint8_t>(0x80 + itt));
        ++itt;
        i.send(i.scsi_command(itt, write10(200, blocks), length, false, true, /*final=*/r.solicited));
        std::uint32_t ttt = reserved_tag;
        if (r.solicited) {
            auto r2t = i.receive();
            ASSERT_TRUE(r2t);
            ASSERT_EQ(r2t->header.op(), opcode::ready_to_transfer);
            ttt = r2t->header.get(r2t_fields::target_transfer_tag);
        }
        for (std::uint32_t n = 0; n < r.data_sns.size(); ++n) {
            const bool last = n + 1 == r.data_sns.size();
            i.send(data_out(itt, ttt, r.data_sns[n], n * 4096, last), std::span(data).subspan(n * 4096, 4096));
        }
        auto answer = i.receive();
        ASSERT_TRUE(answer) << "closed instead of ending the command";
        ASSERT_EQ(answer->header.op(), opcode::scsi_response);
        EXPECT_EQ(answer->header.get(common_fields::initiator_task_tag), itt);
        EXPECT_EQ(answer->header.get(scsi_response_fields::status), 0x02);
        ASSERT_GE(answer->data.size(), 2u + 14);
        EXPECT_EQ(answer->data[2 + 2] & 0x0f, 0x0b);  // ABORTED COMMAND
        EXPECT_EQ(answer->data[2 + 12], 0x47);        // PROTOCOL SERVICE CRC ERROR
        EXPECT_EQ(answer->data[2 + 13], 0x05);
        EXPECT_EQ(backend.commands_seen(), seen) << "the write reached the disk";
        EXPECT_NE(backend.read_back(first_disk, 200, blocks), data);
        expect_ping(i, itt | 0x10000);
    }
    // Each command numbers its own PDUs: a right one after all of them is written.
    const auto good = pattern(2 * 4096, 0x45);
    u->send(u->scsi_command(0x7fff, write10(200, 2), 2 * 4096, false, true, false));
    u->send(data_out(0x7fff, reserved_tag, 0, 0, false), std::span(good).first(4096));
    u->send(data_out(0x7fff, reserved_tag, 1, 4096, true), std::span(good).subspan(4096));
    auto r = u->receive();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->header.op(), opcode::scsi_response);
    EXPECT_EQ(r->header.get(scsi_response_fields::status), 0);
    EXPECT_EQ(backend.read_back(first_disk, 200, 2), good);
    expect_unharmed();
}

TEST_F(ProtocolTest, UnsolicitedDataBeyondTheFirstBurstClosesWithoutWriting) {
    auto s = session({{"InitialR2T", "No"}, {"ImmediateData", "No"}, {"FirstBurstLength", "4096"}});
    const auto seen = backend.commands_seen();
    // The command is for 16 KiB, so 8192 bytes fit its transfer but are twice the first burst of
    // 4096. Only the burst limit is broken.
    s->send(s->scsi_command(0x7d, write10(1, 4), 4 * 4096, false, true, /*final=*/false));
    auto h = data_out(0x7d, reserved_tag, 0, 0, true);
    s->send(h, pattern(8192, 6));
    expect_reject(s->receive(), reject_reason::protocol_error, h);
    EXPECT_TRUE(s->wait_closed());
    EXPECT_EQ(backend.commands_seen(), seen);
    expect_unharmed();
}

TEST_F(ProtocolTest, DataOutForUnknownTagsIsRejectedAndTheWriteGoesOn) {
    auto s = session(solicited_only);
    s->send(s->scsi_command(0x7e, write10(20, 1), 4096, false, true));
    auto r2t = s->receive();
    ASSERT_TRUE(r2t);
    const auto ttt = r2t->header.get(r2t_fields::target_transfer_tag);
    const auto data = pattern(4096, 8);

    // Each of these two is wrong in one tag and right in the other, so the target has to check
    // both. Neither may count towards the write: the good PDU afterwards has the same DataSN 0 and
    // offset 0 and must be accepted.
    auto wrong_ttt = data_out(0x7e, ttt + 1000, 0, 0, true);
    s->send(wrong_ttt, data);
    expect_reject(s->receive(), reject_reason::invalid_pdu_field, wrong_ttt);
    auto wrong_itt = data_out(0x9999, ttt, 0, 0, true);
    s->send(wrong_itt, data);
    expect_reject(s->receive(), reject_reason::invalid_pdu_field, wrong_itt);

    s->send(data_out(0x7e, ttt, 0, 0, true), data);
    auto r = s->receive();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->header.op(), opcode::scsi_response);
    EXPECT_EQ(r->header.get(scsi_response_fields::status), 0);
    EXPECT_EQ(backend.read_back(first_disk, 20, 1), data);
    expect_unharmed();
}

TEST_F(ProtocolTest, ImmediateDataWhereNotNegotiatedClosesWithoutWriting) {
    auto s = session(solicited_only);
    const auto seen = backend.commands_seen();
    auto h = s->scsi_command(0x80, write10(1, 1), 4096, false, true);
    // No R2T is awaited, because the data come with the command itself, which solicited_only does
    // not allow.
    s->send(h, pattern(4096, 9));
    expect_reject(s->receive(), reject_reason::protocol_error, h);
    EXPECT_TRUE(s->wait_closed());
    EXPECT_EQ(backend.commands_seen(), seen);
    expect_unharmed();
}

TEST_F(ProtocolTest, TransferAboveTheCommandLimitEndsInCheckCondition) {
    auto s = session();
    const auto seen = backend.commands_seen();
    std::vector<std::uint8_t> cdb(16, 0);
    cdb[0] = 0x88;  // READ(16)
    // 8192 blocks of 4096 bytes are 32 MiB. The count in the CDB and the expected length in the
    // header agree, so the size is the only ground for refusing.
    store_be32(&cdb[10], 8192);  // 32 MiB
    s->send(s->scsi_command(0x81, cdb, 8192 * 4096, true, false));
    auto r = s->receive();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->header.op(), opcode::scsi_response);
    EXPECT_EQ(r->header.get(scsi_response_fields::status), 0x02);
    EXPECT_EQ(backend.commands_seen(), seen) << "nothing reaches the port";
    expect_unharmed();
}

// ------------------------------------------------------------ write limits

// Budgets small enough to fill by hand: 64 KiB for a session, 96 KiB for all.
class WriteLimitsTest : public ProtocolTest {
protected:
    static constexpr std::uint32_t session_budget = 64 * 1024;
    static constexpr std::uint32_t total_budget = 96 * 1024;
    static constexpr auto data_timeout = 1000ms;
    static constexpr auto whole_timeout = 3000ms;

    void configure(target_options& o) override {
        o.session_write_budget = session_budget;
        o.total_write_budget = total_budget;
        o.write_data_timeout = data_timeout;
        o.write_timeout = whole_timeout;
    }

    // Sends a write of `blocks` and returns the TTT of its R2T, or nullopt
    // and the SCSI Response in `response` when it was answered at once.
    static std::optional<std::uint32_t> start_write(raw_initiator& s, std::uint32_t itt, std::uint32_t lba,
                                                    std::uint16_t blocks, std::optional<raw_pdu>& response) {
        s.send(s.scsi_command(itt, write10(lba, blocks), blocks * 4096u, false, true));
        auto r = s.receive();
        if (r && r->header.op() == opcode::ready_to_transfer) return r->header.get(r2t_fields::target_transfer_tag);
        response = std::move(r);
        return std::nullopt;
    }

    // Answers an R2T with a single PDU: DataSN 0, offset 0 and F set. It fits writes whose one R2T
    // covers the whole transfer.
    static void send_all(raw_initiator& s, std::uint32_t itt, std::uint32_t ttt, std::span<const std::uint8_t> data) {
        s.send(data_out(itt, ttt, 0, 0, true), data);
    }

    static void expect_status(const std::optional<raw_pdu>& r, std::uint8_t status) {
        ASSERT_TRUE(r);
        ASSERT_EQ(r->header.op(), opcode::scsi_response);
        EXPECT_EQ(r->header.get(scsi_response_fields::status), status);
    }

    // The ASSERTs in expect_status leave only that helper, so the response is tested once more
    // before its data are touched.
    static void expect_sense(const std::optional<raw_pdu>& r, std::uint8_t key, std::uint8_t asc, std::uint8_t ascq) {
        expect_status(r, 0x02);
        ASSERT_TRUE(r);
        ASSERT_GE(r->data.size(), 2u + 14);
        EXPECT_EQ(r->data[2 + 2] & 0x0f, key);
        EXPECT_EQ(r->data[2 + 12], asc);
        EXPECT_EQ(r->data[2 + 13], ascq);
    }
};

constexpr std::uint8_t task_set_full = 0x28;

// R2Ts wait for room: a write beyond a budget is not asked for its data
// until room comes back, and is then.
TEST_F(WriteLimitsTest, WritesBeyondTheBudgetsWaitForRoom) {
    auto a = session(solicited_only);
    auto b = session(solicited_only);
    std::optional<raw_pdu> answered;

    // A's first write takes all of its session's budget.
    auto a_full = start_write(*a, 0x900, 10, 16, answered);
    ASSERT_TRUE(a_full) << "a write within the budget is solicited";
    a->send(a->scsi_command(0x901, write10(30, 1), 4096, false, true));
    expect_ping(*a, 0x9a1);  // nothing for the second write before the ping's answer

    // B has room of its own, but all sessions together are limited too.
    auto b_half = start_write(*b, 0x902, 40, 8, answered);
    ASSERT_TRUE(b_half);
    b->send(b->scsi_command(0x903, write10(50, 1), 4096, false, true));
    expect_ping(*b, 0x9a2);

    // Immediate data of a write that finds no room is dropped, not written.
    auto c = session({{"ImmediateData", "Yes"}});
    const auto dropped = pattern(4096, 0x21);
    c->send(c->scsi_command(0x904, write10(60, 1), 4096, false, true), dropped);
    expect_status(c->receive(), task_set_full);
    EXPECT_NE(backend.read_back(first_disk, 60, 1), dropped);

    // A write that ends gives its room back: the writes that waited are asked for their data.
    const auto data = pattern(16 * 4096, 0x31);
    send_all(*a, 0x900, *a_full, data);
    expect_status(a->receive(), 0);
    EXPECT_EQ(backend.read_back(first_disk, 10, 16), data);
    for (auto [s, itt, lba] : {std::tuple{a.get(), 0x901u, 30u}, std::tuple{b.get(), 0x903u, 50u}}) {
        SCOPED_TRACE(itt);
        auto r2t = s->receive();
        ASSERT_TRUE(r2t);
        ASSERT_EQ(r2t->header.op(), opcode::ready_to_transfer);
        EXPECT_EQ(r2t->header.get(common_fields::initiator_task_tag), itt);
        const auto one = pattern(4096, static_cast<std::uint8_t>(itt));
        send_all(*s, itt, r2t->header.get(r2t_fields::target_transfer_tag), one);
        expect_status(s->receive(), 0);
        EXPECT_EQ(backend.read_back(first_disk, lba, 1), one);
    }
    expect_unharmed();
}

TEST_F(WriteLimitsTest, WriteLargerThanABudgetEndsInCheckCondition) {
    auto s = session(solicited_only);
    std::optional<raw_pdu> answered;
    const auto seen = backend.commands_seen();
    // Above the session's budget: it would never fit, so it is not worth a retry.
    EXPECT_FALSE(start_write(*s, 0x910, 10, session_budget / 4096 + 1, answered));
    expect_sense(answered, 0x05, 0x24, 0x00);  // ILLEGAL REQUEST, INVALID FIELD IN CDB
    EXPECT_EQ(backend.commands_seen(), seen);
    // And it held no room: a write of the whole budget is taken.
    EXPECT_TRUE(start_write(*s, 0x911, 10, session_budget / 4096, answered));
    expect_unharmed();
}

// Data that never comes ends the write, not the session, and gives its room back.
TEST_F(WriteLimitsTest, WriteWhoseDataNeverComesEndsInCheckCondition) {
    struct row {
        const char* what;
        text_pairs keys;
        bool unsolicited;
    } rows[] = {
        {"solicited", solicited_only, false},
        {"unsolicited", {{"InitialR2T", "No"}, {"ImmediateData", "No"}}, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto s = session(r.keys);
        const auto seen = backend.commands_seen();
        // The write takes the session's whole budget, so the later write of the same size can
        // succeed only if all of the room is given back, not just part of it.
        const std::uint32_t blocks = session_budget / 4096;
        // Unsolicited: F clear, first burst of Data-Out announced and never sent.
        auto command = s->scsi_command(0x920, write10(10, blocks), blocks * 4096, false, true, !r.unsolicited);
        s->send(command);
        std::uint32_t ttt = reserved_tag;
        if (!r.unsolicited) {
            auto r2t = s->receive();
            ASSERT_TRUE(r2t);
            ASSERT_EQ(r2t->header.op(), opcode::ready_to_transfer);
            ttt = r2t->header.get(r2t_fields::target_transfer_tag);
        }
        // The limit for the data is 1 s and this waits up to 10 s, which leaves a slow machine
        // time without hiding a write that is not ended.
        auto ended = s->receive(data_timeout * 10);
        expect_sense(ended, 0x0b, 0x4b, 0x06);  // ABORTED COMMAND, INITIATOR RESPONSE TIMEOUT
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->header.get(common_fields::initiator_task_tag), 0x920u);
        EXPECT_EQ(backend.commands_seen(), seen);

        // Data that comes after the end finds no write.
        const auto late = pattern(4096, 0x41);
        // Sent with the tags the write had while it lived. They must no longer match anything, and
        // the Reject has to leave the connection open.
        auto h = data_out(0x920, ttt, 0, 0, true);
        s->send(h, late);
        expect_reject(s->receive(), reject_reason::invalid_pdu_field, h);
        EXPECT_NE(backend.read_back(first_disk, 10, 1), late);

        // The session goes on, with the room of the ended write back.
        expect_ping(*s, 0x921);
        std::optional<raw_pdu> answered;
        EXPECT_TRUE(start_write(*s, 0x922, 10, blocks, answered)) << "the ended write's room came back";
        expect_unharmed();
    }
}

// The limit is on the wait for the next data, not on the whole transfer.
TEST_F(WriteLimitsTest, DataArrivingSlowerThanTheWholeLimitEndsGood) {
    auto s = session(solicited_only);
    constexpr std::uint32_t pdus = 6;
    const auto data = pattern(pdus * 4096, 0x51);
    std::optional<raw_pdu> answered;
    auto ttt = start_write(*s, 0x930, 10, pdus, answered);
    ASSERT_TRUE(ttt);
    for (std::uint32_t i = 0; i < pdus; ++i) {
        // Six waits of 250 ms add up to 1.5 s, more than the limit of 1 s, while each single gap
        // stays well below it. A limit on the whole transfer would end this write early.
        std::this_thread::sleep_for(data_timeout / 4);
        s->send(data_out(0x930, *ttt, i, i * 4096, i + 1 == pdus), std::span(data).subspan(i * 4096, 4096));
    }
    expect_status(s->receive(), 0);
    EXPECT_EQ(backend.read_back(first_disk, 10, pdus), data);
}

// Data that keeps coming, but too slowly for the whole write's limit, ends
// the write however often each piece comes within the limit of the next.
TEST_F(WriteLimitsTest, DataTricklingPastTheWholeLimitEndsInCheckCondition) {
    auto s = session(solicited_only);
    const auto seen = backend.commands_seen();
    constexpr std::uint32_t pdus = 16;
    const auto data = pattern(pdus * 4096, 0x52);
    std::optional<raw_pdu> answered;
    auto ttt = start_write(*s, 0x940, 10, pdus, answered);
    ASSERT_TRUE(ttt);
    const auto began = std::chrono::steady_clock::now();
    std::uint32_t sent = 0;
    std::optional<raw_pdu> ended;
    // One PDU each half of the next-data limit: 8 s for all, past the 3 s of the whole.
    while (sent + 1 < pdus) {
        s->send(data_out(0x940, *ttt, sent, sent * 4096, false), std::span(data).subspan(sent * 4096, 4096));
        ++sent;
        if (s->wait_readable(data_timeout / 2)) {
            ended = s->receive();
            break;
        }
    }
    ASSERT_TRUE(ended) << "the write ran on while its data trickled";
    expect_sense(ended, 0x0b, 0x4b, 0x06);  // ABORTED COMMAND, INITIATOR RESPONSE TIMEOUT
    EXPECT_LT(std::chrono::steady_clock::now() - began, whole_timeout + data_timeout) << "ended late";
    EXPECT_EQ(backend.commands_seen(), seen);
    // The last Data-Out may have been on its way as the write ended.
    expect_ping(*s, 0x941, true);
    expect_unharmed();
}

// One session announcing writes gets no more than its share of the room of
// all while another session writes: the other is asked for its data at once.
class FairShareTest : public WriteLimitsTest {
protected:
    static constexpr std::uint32_t write_blocks = 4;  // 16 KiB, the largest command

    void configure(target_options& o) override {
        WriteLimitsTest::configure(o);
        o.max_command_bytes = write_blocks * 4096;
        o.session_write_budget = total_budget;  // the session's own budget is no bound here
    }
};

TEST_F(FairShareTest, AnnouncedWritesTakeNoMoreThanTheirShare) {
    auto hog = session(solicited_only);
    auto writer = session(solicited_only);
    // Three sessions with the bystander: a share is 32 KiB of the 96, two writes.
    constexpr std::uint32_t announced = 6;
    for (std::uint32_t i = 0; i < announced; ++i)
        hog->send(hog->scsi_command(0x950 + i, write10(100 + i * write_blocks, write_blocks), write_blocks * 4096,
                                    false, true));
    hog->send(hog->nop_out(0x95f));
    unsigned solicited = 0;
    for (;;) {
        auto in = hog->receive();
        ASSERT_TRUE(in);
        if (in->header.op() == opcode::nop_in) break;
        ASSERT_EQ(in->header.op(), opcode::ready_to_transfer);
        ++solicited;
    }
    EXPECT_EQ(solicited, 2u) << "writes asked for beyond the session's share";

    std::optional<raw_pdu> answered;
    const auto data = pattern(4096, 0x61);
    auto ttt = start_write(*writer, 0x960, 20, 1, answered);
    ASSERT_TRUE(ttt) << "the other session waits for the first one's writes";
    send_all(*writer, 0x960, *ttt, data);
    expect_status(writer->receive(), 0);
    EXPECT_EQ(backend.read_back(first_disk, 20, 1), data);
    expect_unharmed();
}

// ------------------------------------------------------------ read limits

// Read budgets of 64 KiB for a session and 96 KiB for all; a peer's
// connection ends when what was queued for it takes more than 500 ms to go.
class ReadLimitsTest : public ProtocolTest {
protected:
    static constexpr std::uint32_t session_budget = 64 * 1024;
    static constexpr std::uint32_t total_budget = 96 * 1024;
    static constexpr auto send_limit = 500ms;

    void configure(target_options& o) override {
        o.session_read_budget = session_budget;
        o.total_read_budget = total_budget;
        o.send_timeout = send_limit;
    }
};

TEST_F(ReadLimitsTest, ReadsBeyondTheBudgetsWaitBeforeThePort) {
    auto a = session();
    auto b = session();
    backend.hold_commands(true);
    // A: two reads of 32 KiB fill its session's budget; the third waits.
    for (std::uint32_t i = 0; i < 3; ++i) a->send(a->scsi_command(0x970 + i, read10(i * 8, 8), 8 * 4096, true, false));
    ASSERT_TRUE(backend.wait_for_held(2, 10s));
    // B: one read of 32 KiB fills the front end's; its second waits.
    for (std::uint32_t i = 0; i < 2; ++i) b->send(b->scsi_command(0x980 + i, read10(i * 8, 8), 8 * 4096, true, false));
    ASSERT_TRUE(backend.wait_for_held(3, 10s));
    // Bounded window: the waiting reads must not reach the port while the pings go round.
    expect_ping(*a, 0x97f);
    expect_ping(*b, 0x98f);
    EXPECT_EQ(backend.held_count(), 3u) << "a read beyond a budget went to the port";
    // A read waiting for room holds up no write: the write budget is another.
    const auto written = pattern(4096, 0x77);
    a->send(a->scsi_command(0x97e, write10(300, 1), 4096, false, true));
    auto r2t = a->receive();
    ASSERT_TRUE(r2t);
    ASSERT_EQ(r2t->header.op(), opcode::ready_to_transfer) << "the write waited behind the read";
    a->send(data_out(0x97e, r2t->header.get(r2t_fields::target_transfer_tag), 0, 0, true), written);
    ASSERT_TRUE(backend.wait_for_held(4, 10s));

    // Room comes back as the data is sent: every read ends, with its data.
    backend.hold_commands(false);
    backend.release_held();
    for (auto [s, first, count] : {std::tuple{a.get(), 0x970u, 3u}, std::tuple{b.get(), 0x980u, 2u}}) {
        std::set<std::uint32_t> done;
        while (done.size() < count) {
            auto in = s->receive();
            ASSERT_TRUE(in);
            if (in->header.get(common_fields::initiator_task_tag) == 0x97e) {
                ASSERT_EQ(in->header.op(), opcode::scsi_response);
                EXPECT_EQ(in->header.get(scsi_response_fields::status), 0);
                continue;
            }
            ASSERT_EQ(in->header.op(), opcode::data_in);
            const std::uint32_t itt = in->header.get(common_fields::initiator_task_tag);
            if (in->header.get(data_in_fields::status_present)) {
                EXPECT_EQ(in->header.get(data_in_fields::status), 0);
                done.insert(itt - first);
            }
        }
    }
    EXPECT_EQ(backend.read_back(first_disk, 300, 1), written);
    expect_unharmed();
}

TEST_F(ReadLimitsTest, ReadLargerThanABudgetEndsInCheckCondition) {
    auto s = session();
    const auto seen = backend.commands_seen();
    s->send(s->scsi_command(0x990, read10(0, session_budget / 4096 + 1), session_budget + 4096, true, false));
    auto r = s->receive();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->header.op(), opcode::scsi_response);
    EXPECT_EQ(r->header.get(scsi_response_fields::status), 0x02);
    EXPECT_EQ(backend.commands_seen(), seen);
    expect_unharmed();
}

// A peer that reads its data slower than the send time-out allows for it,
// by a trickle or not at all, loses its connection within about that time;
// the others go on.
TEST_F(ProtocolTest, PeerTooSlowToReadLosesItsConnectionInTheSendTimeOut) {
    constexpr auto send_limit = 500ms;
    auto o = options();
    o.send_timeout = send_limit;
    bystander.reset();
    start(std::move(o));
    bystander = session();
    struct row {
        const char* what;
        std::size_t bytes_a_read;  // every 50 ms; 0: never reads
    } rows[] = {
        {"never reads", 0},
        // 2.5 MiB/s: the sockets' room comes back often, the 16 MiB take 6 s.
        {"trickles", 128 * 1024},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto s = session({{"MaxRecvDataSegmentLength", "262144"}, {"MaxBurstLength", "16777215"}});
        constexpr std::uint16_t blocks = 4096;  // 16 MiB, beyond what the sockets take
        s->send(s->scsi_command(0x9a0, read10(0, blocks), blocks * 4096, true, false));
        const auto began = std::chrono::steady_clock::now();
        // The session leaves the target's list as its connection ends; the
        // peer would see the end only after reading what was sent before it.
        bool ended = false;
        while (!ended && std::chrono::steady_clock::now() - began < 20 * send_limit) {
            if (r.bytes_a_read > 0) s->read_and_drop(r.bytes_a_read, 0ms);
            std::this_thread::sleep_for(50ms);
            ended = target->session_count(first_disk) == 1;
        }
        EXPECT_TRUE(ended) << "the connection outlived its send time-out";
        EXPECT_LT(std::chrono::steady_clock::now() - began, 4 * send_limit) << "ended, but late";
        expect_unharmed();
    }
}

// The front end's stop ends every session in a few seconds, whatever their
// peers do, far inside the send time-out of 30 s.
TEST_F(ProtocolTest, StopEndsSessionsWhosePeersDoNotRead) {
    auto s = session({{"MaxRecvDataSegmentLength", "262144"}, {"MaxBurstLength", "16777215"}});
    constexpr std::uint16_t blocks = 4096;
    s->send(s->scsi_command(0x9b0, read10(0, blocks), blocks * 4096, true, false));
    s->send(s->scsi_command(0x9b1, read10(0, blocks), blocks * 4096, true, false));
    std::this_thread::sleep_for(200ms);  // the answers fill the sockets
    const auto began = std::chrono::steady_clock::now();
    target->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "stop waited for a peer";
}

// An allocation that fails on a thread that serves a session (its worker,
// or the port's thread that completes its command) ends that connection
// alone, and the session is forgotten as any ended one is.
TEST_F(ProtocolTest, AllocationFailureEndsOnlyItsConnection) {
    // Sessions are listed and forgotten by the target's threads, a moment
    // after the initiator sees the login or the close.
    const auto sessions_reach = [&](std::size_t n) {
        for (int i = 0; i < 100 && target->session_count(first_disk) != n; ++i) std::this_thread::sleep_for(20ms);
        return target->session_count(first_disk) == n;
    };
    struct row {
        const char* what;
        bool in_completion;
    } rows[] = {{"on the session's worker", false}, {"on the completing thread", true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto s = session();
        // The target lists a session once it has sent the last login
        // answer, which the initiator may have read before that.
        ASSERT_TRUE(sessions_reach(2)) << "the new session is not listed";
        constexpr std::uint8_t read_10 = 0x28;
        if (r.in_completion)
            backend.wrap_completion_of(read_10, [](const std::function<void()>& deliver) {
                allocation_fault_scope no_memory;
                deliver();
            });
        else
            backend.fail_allocation_for(read_10);
        s->send(s->scsi_command(0x9c0, read10(0, 1), 4096, true, false));
        EXPECT_TRUE(s->wait_closed());
        backend.fail_allocation_for(std::nullopt);
        backend.wrap_completion_of(read_10, {});
        EXPECT_TRUE(sessions_reach(1)) << "the ended session is still listed";
        auto again = session();
        again->send(again->scsi_command(0x9c1, read10(0, 1), 4096, true, false));
        auto in = again->receive();
        ASSERT_TRUE(in);
        EXPECT_EQ(in->header.op(), opcode::data_in);
        expect_unharmed();
    }
}

// ------------------------------------------------------------ connection limits

// Two logins in progress from one address, three in all, three sessions
// (the bystander's among them); no login times out during a test.
class LoginLimitsTest : public ProtocolTest {
protected:
    void configure(target_options& o) override {
        o.max_logins = 3;
        o.max_logins_per_address = 2;
        o.max_sessions = 3;
        o.login_timeout = 60s;
        o.first_pdu_timeout = 60s;  // a silent connection closed here was made to give way
    }

    // Logs in from `source`; the Login Response, or nullopt when the target
    // closed the connection without one.
    std::optional<raw_pdu> try_login(std::unique_ptr<raw_initiator>& s, const char* source) {
        s = std::make_unique<raw_initiator>(port, source);
        try {
            return s->login(name_of(first_disk));
        } catch (const std::runtime_error&) {
            return std::nullopt;
        }
    }
};

TEST_F(LoginLimitsTest, SilentConnectionsGiveWayOldestFirstAndLockOutNoOne) {
    // Connections are taken in the order they came: these two are counted
    // before any that follows.
    raw_initiator silent_1(port, "127.0.0.1"), silent_2(port, "127.0.0.1");

    std::unique_ptr<raw_initiator> other;
    auto reply = try_login(other, "127.0.0.2");
    ASSERT_TRUE(reply) << "another address is not locked out";
    EXPECT_EQ(reply->header.get(login_response_fields::status), 0);
    expect_ping(*other, 0x940);

    // A third from one address: the oldest silent one there makes room.
    std::unique_ptr<raw_initiator> third_here;
    reply = try_login(third_here, "127.0.0.1");
    ASSERT_TRUE(reply) << "a third login from one address was closed";
    EXPECT_EQ(reply->header.get(login_response_fields::status), 0);
    EXPECT_TRUE(silent_1.wait_closed(5s)) << "the oldest silent connection of the address gave way";

    // Beyond the logins of all addresses, silent_2 (now the oldest) gives way.
    raw_initiator silent_3(port, "127.0.0.3"), silent_4(port, "127.0.0.5");
    std::unique_ptr<raw_initiator> beyond_all;
    reply = try_login(beyond_all, "127.0.0.4");
    ASSERT_TRUE(reply) << "a login beyond the logins of all addresses was closed";
    EXPECT_EQ(reply->header.get(login_response_fields::status),
              static_cast<std::uint16_t>(login_status::out_of_resources))
        << "it got in, and only the sessions (three) bound it";
    EXPECT_TRUE(silent_2.wait_closed(5s));

    expect_ping(*other, 0x941);
    expect_ping(*third_here, 0x942);
    expect_unharmed();
}

// A connection that has sent a complete PDU does not give way: with every
// login taken by such connections, a new one is closed.
TEST_F(LoginLimitsTest, ConnectionsPastTheirFirstPduDoNotGiveWay) {
    // A Login Request whose text goes on in a next PDU, which never comes.
    auto begun = [&](const char* source) {
        auto s = std::make_unique<raw_initiator>(port, source);
        pdu_header h(opcode::login_request);
        h.set(common_fields::immediate, true);
        h.set(login_request_fields::continue_, true);
        h.set(login_request_fields::current_stage, static_cast<std::uint8_t>(login_stage::security_negotiation));
        s->send(h, serialize_text({{"InitiatorName", "iqn.2026-12.local.test:slow"}}));
        auto ack = s->receive();
        EXPECT_TRUE(ack) << "the first part of the login is answered";
        return s;
    };
    auto a = begun("127.0.0.5"), b = begun("127.0.0.6"), c = begun("127.0.0.7");
    raw_initiator beyond(port, "127.0.0.8");
    EXPECT_TRUE(beyond.wait_closed(5s)) << "nothing could give way to it";
    a.reset();
    std::optional<raw_pdu> reply;
    std::unique_ptr<raw_initiator> after;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        reply = try_login(after, "127.0.0.8");
        if (reply) break;
    }
    ASSERT_TRUE(reply) << "the place of a login that ended goes back";
}

// Untrusted peers that must pass CHAP and stall in it, their first PDU
// sent: when every login is taken so, the oldest of them gives way to a
// new connection, and a trusted login never does.
class StalledChapTest : public ProtocolTest {
protected:
    void configure(target_options& o) override {
        o.max_logins = 3;
        o.max_logins_per_address = 3;
        o.login_timeout = 60s;
        o.first_pdu_timeout = 60s;
        o.chap = chap_credentials{"alice", "correct-horse-battery"};
        o.trusts_peer = [](int socket) {
            const net::socket_owner owner = net::tcp_peer_owner(socket);
            return owner.user && *owner.user == 0;
        };
    }

    // A login as `user` that chose CHAP and goes no further.
    std::unique_ptr<raw_initiator> stalled(uid_t user) {
        std::unique_ptr<raw_initiator> s;
        {
            sockets_made_as as(user);
            s = std::make_unique<raw_initiator>(port);
        }
        pdu_header h(opcode::login_request);
        h.set(common_fields::immediate, true);
        h.set(login_request_fields::transit, true);
        h.set(login_request_fields::current_stage, static_cast<std::uint8_t>(login_stage::security_negotiation));
        h.set(login_request_fields::next_stage, static_cast<std::uint8_t>(login_stage::operational_negotiation));
        s->send(h, serialize_text({{"InitiatorName", "iqn.2026-12.local.test:stalled"},
                                   {"SessionType", "Normal"},
                                   {"TargetName", name_of(first_disk)},
                                   {"AuthMethod", "CHAP"}}));
        auto reply = s->receive();
        EXPECT_TRUE(reply) << "the choice of CHAP is answered";
        if (reply) {
            EXPECT_EQ(reply->header.get(login_response_fields::status), 0);
        }
        return s;
    }
};

TEST_F(StalledChapTest, TheOldestUntrustedLoginGivesWayToANewConnection) {
    auto first = stalled(nobody_user), second = stalled(nobody_user), third = stalled(nobody_user);

    raw_initiator trusted(port);  // root's
    auto reply = trusted.login(name_of(first_disk));
    EXPECT_EQ(reply.header.get(login_response_fields::status), 0) << "a trusted peer goes without CHAP";
    EXPECT_TRUE(first->wait_closed(5s)) << "the oldest stalled login gave way";
    expect_ping(trusted, 0x980);

    // Root's own login stalled in CHAP is trusted: it does not give way.
    auto root_stalled = stalled(0);
    std::unique_ptr<raw_initiator> newer_1 = stalled(nobody_user);  // second gives way to it
    EXPECT_TRUE(second->wait_closed(5s));
    std::unique_ptr<raw_initiator> newer_2 = stalled(nobody_user);  // third gives way to it
    EXPECT_TRUE(third->wait_closed(5s));
    EXPECT_FALSE(root_stalled->closed_now()) << "a trusted login stays";
    expect_unharmed();
}

// Silent connections from many loopback addresses, far more than the bounds
// and reopened as the target closes them, while a real login comes again
// and again: each gets in within 2 s. The defaults are the target's own.
// Silent connections leave only by giving way, never by their time limit,
// however slowly the machine runs the test.
class LoginFloodTest : public ProtocolTest {
protected:
    void configure(target_options& o) override {
        o.login_timeout = 60s;
        o.first_pdu_timeout = 60s;
    }
};

TEST_F(LoginFloodTest, SilentConnectionsFromManyAddressesLockOutNoLogin) {
    struct row {
        const char* what;
        int addresses;    // 127.0.1.1 and on
        int per_address;  // silent connections held open from each
        int source;       // of the real logins: one of the attackers' addresses
    } rows[] = {
        {"8 from the initiator's own address", 1, 8, 0},
        {"8 from each of 4 addresses", 4, 8, 1},
        {"100 from each of 4 addresses, beyond the target's 256", 4, 100, 2},
    };
    constexpr int logins = 10;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        silent_flood flood(port, r.addresses, r.per_address);
        const std::string source = silent_flood::address(1, r.source);
        int within_limit = 0;
        for (int i = 0; i < logins; ++i) {
            const auto started = std::chrono::steady_clock::now();
            std::optional<raw_pdu> reply;
            std::unique_ptr<raw_initiator> s;
            try {
                s = std::make_unique<raw_initiator>(port, source.c_str());
                reply = s->login(name_of(first_disk));
            } catch (const std::runtime_error&) {
            }
            const bool in = reply && reply->header.get(login_response_fields::status) == 0 &&
                            std::chrono::steady_clock::now() - started < 2s;
            within_limit += in ? 1 : 0;
        }
        std::printf("%s: logins in within 2 s: %d of %d\n", r.what, within_limit, logins);
        EXPECT_EQ(within_limit, logins);
    }
}

// The bystander and the next two logins make three sessions. The fourth is within the login limits
// and gets as far as a Login Response, which tells it why it is turned away.
TEST_F(LoginLimitsTest, LoginBeyondTheSessionsFailsOutOfResources) {
    std::unique_ptr<raw_initiator> second, third, fourth;
    ASSERT_TRUE(try_login(second, "127.0.0.2"));
    ASSERT_TRUE(try_login(third, "127.0.0.3"));
    auto refused = try_login(fourth, "127.0.0.4");
    ASSERT_TRUE(refused) << "closed without a Login Response";
    EXPECT_EQ(refused->header.get(login_response_fields::status),
              static_cast<std::uint16_t>(login_status::out_of_resources));
    EXPECT_FALSE(refused->header.get(login_response_fields::transit));
    EXPECT_TRUE(fourth->wait_closed());

    // A session that ends gives its place back.
    third.reset();
    std::optional<raw_pdu> again;
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        again = try_login(fourth, "127.0.0.4");
        ASSERT_TRUE(again) << "closed without a Login Response";
        if (again->header.get(login_response_fields::status) == 0) break;
    }
    ASSERT_TRUE(again);
    EXPECT_EQ(again->header.get(login_response_fields::status), 0);
    expect_ping(*fourth, 0x942);
    expect_unharmed();
}

// Short limits for the login phase and for silence in full feature phase.
class TimeLimitsTest : public ProtocolTest {
protected:
    // The idle limit holds for the bystander as well, which says nothing after its login. It is
    // pinged and closed like any silent peer, so the tests of this class do not use
    // expect_unharmed.
    static constexpr auto login_limit = 300ms;
    static constexpr auto idle_limit = 300ms;
    static constexpr auto answer_limit = 1000ms;

    void configure(target_options& o) override {
        o.login_timeout = login_limit;
        o.idle_timeout = idle_limit;
        o.nop_response_timeout = answer_limit;
    }

    // A target's ping: the reserved ITT and a TTT of its own.
    static bool is_ping(const raw_pdu& p) {
        return p.header.op() == opcode::nop_in && p.header.get(common_fields::initiator_task_tag) == reserved_tag &&
               p.header.get(nop_in_fields::target_transfer_tag) != reserved_tag;
    }

    // Returns the ping's TTT, by which the target recognises the answer. The reserved ITT asks for
    // no NOP-In in return, and being immediate the PDU uses up no CmdSN, so later commands are
    // numbered as if it had not been sent.
    static void answer_ping(raw_initiator& s, const raw_pdu& ping) {
        pdu_header h(opcode::nop_out);
        h.set(common_fields::immediate, true);
        h.set(common_fields::final, true);
        h.set(common_fields::initiator_task_tag, reserved_tag);
        h.set(nop_out_fields::target_transfer_tag, ping.header.get(nop_in_fields::target_transfer_tag));
        h.set(nop_out_fields::cmd_sn, s.cmd_sn());
        s.send(h);
    }
};

// Threads of this process now.
std::size_t thread_count() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.exists() ? 1 : 0;
    return n;
}

// A connection that has sent nothing costs no thread: silent ones wait
// together, and only a connection whose first PDU has come gets its own.
TEST_F(LoginFloodTest, SilentConnectionsWaitWithoutAThreadEach) {
    constexpr int silent_count = 200;
    const std::size_t before = thread_count();
    std::vector<std::unique_ptr<raw_initiator>> silent;
    for (int i = 0; i < silent_count; ++i) {
        const std::string source = "127.0.2." + std::to_string(i % 4 + 1);
        silent.push_back(std::make_unique<raw_initiator>(port, source.c_str()));
    }
    // Accepted after every silent one (the backlog is first in, first out):
    // once it is in, they have all been taken.
    auto s = session();
    expect_ping(*s, 0x970);
    const std::size_t after = thread_count();
    EXPECT_LT(after - before, static_cast<std::size_t>(silent_count) / 10)
        << before << " threads before, " << after << " with " << silent_count << " silent connections";
    for (auto& c : silent) EXPECT_FALSE(c->closed_now()) << "none was closed to save a thread";
}

// A connection has a short time for its first complete PDU, then the
// whole login time for the rest.
class FirstPduLimitTest : public ProtocolTest {
protected:
    static constexpr auto first_pdu_limit = 300ms;
    void configure(target_options& o) override {
        o.login_timeout = 60s;
        o.first_pdu_timeout = first_pdu_limit;
    }
};

TEST_F(FirstPduLimitTest, AConnectionWithoutACompletePduIsClosedAfterTheShortLimit) {
    raw_initiator silent(port), trickling(port), begun(port);
    auto request = trickling.frame(pdu_header(opcode::login_request),
                                   serialize_text({{"InitiatorName", "iqn.2026-12.local.test:slow"}}));
    trickling.send_bytes(std::span(request).first(basic_header_length + 4));  // all but most of its text

    pdu_header h(opcode::login_request);
    h.set(common_fields::immediate, true);
    h.set(login_request_fields::continue_, true);  // its text goes on in a next PDU
    h.set(login_request_fields::current_stage, static_cast<std::uint8_t>(login_stage::security_negotiation));
    begun.send(h, serialize_text({{"InitiatorName", "iqn.2026-12.local.test:slow"}}));
    ASSERT_TRUE(begun.receive());

    EXPECT_TRUE(silent.wait_closed(first_pdu_limit * 15)) << "no byte at all";
    EXPECT_TRUE(trickling.wait_closed(first_pdu_limit * 15)) << "part of a PDU";
    // A bounded look: well past the short limit, the begun login is still open.
    EXPECT_FALSE(begun.wait_closed(first_pdu_limit * 3)) << "a complete PDU earns the whole login time";
    expect_unharmed();
}

// Who may log in without CHAP is the target's hook to say; here the peers
// whose socket is root's. The others are refused: no CHAP is configured.
class PeerTrustTest : public ProtocolTest {
protected:
    void configure(target_options& o) override {
        o.trusts_peer = [](int socket) {
            const net::socket_owner owner = net::tcp_peer_owner(socket);
            return owner.user && *owner.user == 0;
        };
    }
};

TEST_F(PeerTrustTest, WithoutChapAPeerTheHookDoesNotTrustIsRefusedAsUnauthorized) {
    struct row {
        const char* what;
        uid_t user;
        login_status status;
    } rows[] = {
        {"root", 0, login_status::success},
        {"nobody", nobody_user, login_status::authorization_failure},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::unique_ptr<raw_initiator> s;
        {
            sockets_made_as as(r.user);
            s = std::make_unique<raw_initiator>(port);
        }
        auto reply = s->login(name_of(first_disk));
        EXPECT_EQ(reply.header.get(login_response_fields::status), static_cast<std::uint16_t>(r.status));
        if (r.status == login_status::success) {
            expect_ping(*s, 0x960);
        } else {
            EXPECT_FALSE(reply.header.get(login_response_fields::transit));
            EXPECT_TRUE(s->wait_closed());
        }
    }
    expect_unharmed();
}

TEST_F(TimeLimitsTest, ConnectionThatNeverLogsInIsClosed) {
    raw_initiator silent(port);
    EXPECT_TRUE(silent.wait_closed(login_limit * 20));
}

TEST_F(TimeLimitsTest, SilentSessionIsPingedAndClosedUnlessItAnswers) {
    // One peer answers every ping, on a thread of its own so that the
    // waits below do not hold its answers back.
    auto answering = session();
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::thread answerer;
    // Stopped and joined however the test leaves.
    struct joiner {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~joiner() {
            stop = true;
            if (thread.joinable()) thread.join();
        }
    } join_at_exit{stop, answerer};
    answerer = std::thread([&] {
        while (!stop) {
            // `stop` is looked at between two PDUs only. With a ping due every 300 ms or so the
            // loop gets back to it soon, even though this wait may last 6 s.
            auto in = answering->receive(idle_limit * 20);
            if (!in) return;
            if (!is_ping(*in)) {
                ADD_FAILURE() << "the answering peer got something other than a ping";
                return;
            }
            answer_ping(*answering, *in);
            ++answered;
        }
    });

    auto silent = session();
    auto ping = silent->receive(idle_limit * 20);
    ASSERT_TRUE(ping);
    EXPECT_TRUE(is_ping(*ping));
    EXPECT_TRUE(ping->header.get(common_fields::final));
    // The session received a ping and stays silent, so the close is due 1 s later.
    EXPECT_TRUE(silent->wait_closed(answer_limit * 10)) << "a ping unanswered ends the connection";

    stop = true;
    // The join comes before the session is used below, so two threads do not read or write on that
    // connection at once.
    answerer.join();
    // The silent session lasts about 300 ms plus 1 s, time for some four pings to this one. Asking
    // for two allows for a slow machine and still shows that the pings repeat.
    EXPECT_GE(answered.load(), 2) << "the peer that answers was pinged again and again";

    // And it is still served: its own ping comes back, maybe after one of the target's.
    answering->send(answering->nop_out(0x950));
    // Pings of the target may come in ahead of the answer. They are answered here, as the thread
    // that did so has ended, or the connection would be closed for silence.
    for (int i = 0; i < 3; ++i) {
        auto in = answering->receive(idle_limit * 20);
        ASSERT_TRUE(in) << "the answering peer lost its connection";
        if (is_ping(*in)) {
            answer_ping(*answering, *in);
            continue;
        }
        EXPECT_EQ(in->header.op(), opcode::nop_in);
        EXPECT_EQ(in->header.get(common_fields::initiator_task_tag), 0x950u);
        break;
    }
}


// ------------------------------------------------------------ answers from two threads

// The completing thread answers when it finds the worker asleep, the worker
// when it is awake, and the worker answers NOP-Outs meanwhile: whoever
// sends, every PDU arrives whole, with right digests, in its command's
// order. Completions spread out so that both ways are taken.
struct digest_row {
    const char* what;
    bool header_digest;
    bool data_digest;
};
class TwoAnsweringThreadsTest : public ProtocolTest, public ::testing::WithParamInterface<digest_row> {};

// Each of the 40 rounds mixes eight reads with eight NOP-Outs, then takes answers in whatever
// order they come until all sixteen tasks are finished. A PDU cut into by another would show as a
// strange opcode or tag, a wrong offset, or a digest that fails.
TEST_P(TwoAnsweringThreadsTest, PdusNeverInterleave) {
    const digest_row& row = GetParam();
    text_pairs keys = {{"MaxRecvDataSegmentLength", "8192"}};
    if (row.header_digest) keys.push_back({"HeaderDigest", "CRC32C"});
    if (row.data_digest) keys.push_back({"DataDigest", "CRC32C"});
    auto s = session(keys, row.header_digest, row.data_digest);
    constexpr std::uint32_t lba_base = 16;
    constexpr std::uint16_t most_blocks = 8;
    constexpr int commands_per_round = 8;
    const auto contents = pattern(commands_per_round * most_blocks * 4096, 0x45);
    // The 64 blocks from LBA 16 on are filled, clear of the first eight that expect_unharmed
    // compares.
    backend.fill(first_disk, lba_base, contents);
    backend.set_delay(100us);
    std::uint32_t next_itt = 0x1000;
    for (int round = 0; round < 40; ++round) {
        std::map<std::uint32_t, std::pair<std::uint32_t, std::uint16_t>> reads;  // ITT: first block, blocks
        std::map<std::uint32_t, std::vector<std::uint8_t>> pings;              // ITT: payload
        for (int i = 0; i < commands_per_round; ++i) {
            // Each command reads within eight blocks of its own, from LBA 16 for i = 0 and LBA 32
            // for i = 2, so data of another command cannot be equal by overlap.
            const std::uint32_t lba = lba_base + static_cast<std::uint32_t>(i) * most_blocks;
            // Lengths run from 1 to 8 blocks and shift with each round: round 3 with i = 6 gives 1
            // + 9 % 8 = 2. At 8 KiB a segment that is one to four Data-In PDUs for a read.
            const auto blocks = static_cast<std::uint16_t>(1 + (round + i) % most_blocks);
            const std::uint32_t read_itt = next_itt++;
            s->send(s->scsi_command(read_itt, read10(lba, blocks), blocks * 4096u, true, false));
            reads[read_itt] = {lba, blocks};
            const std::uint32_t ping_itt = next_itt++;
            // 1 to 300 bytes, many of them not a multiple of four, so padding lies between the
            // data and what follows. The content is the low byte of the ITT, which ties the echo
            // to its ping.
            std::vector<std::uint8_t> payload(1 + static_cast<std::size_t>((round * 37 + i * 11) % 300),
                                              static_cast<std::uint8_t>(ping_itt));
            s->send(s->nop_out(ping_itt), payload);
            pings[ping_itt] = std::move(payload);
        }
        std::map<std::uint32_t, std::vector<std::uint8_t>> got;
        std::set<std::uint32_t> ended, answered;
        // Both kinds of answer are awaited together. An answer for a tag not sent in this round
        // fails at once, so nothing can be left over from the round before.
        while (ended.size() < reads.size() || answered.size() < pings.size()) {
            auto in = s->receive();
            ASSERT_TRUE(in) << "closed in round " << round;
            const std::uint32_t itt = in->header.get(common_fields::initiator_task_tag);
            if (in->header.op() == opcode::nop_in) {
                ASSERT_TRUE(pings.count(itt)) << "a NOP-In for " << itt;
                EXPECT_EQ(in->data, pings[itt]);
                EXPECT_TRUE(answered.insert(itt).second) << "answered twice";
                continue;
            }
            ASSERT_EQ(in->header.op(), opcode::data_in) << "round " << round;
            ASSERT_TRUE(reads.count(itt)) << "Data-In for " << itt;
            // The status comes with a read's last Data-In. A later one for the same tag would mean
            // that its PDUs were sent out of order.
            ASSERT_FALSE(ended.count(itt)) << "Data-In after the status";
            auto& data = got[itt];
            ASSERT_EQ(in->header.get(data_in_fields::buffer_offset), data.size()) << "read " << itt;
            data.insert(data.end(), in->data.begin(), in->data.end());
            if (in->header.get(data_in_fields::status_present)) {
                EXPECT_EQ(in->header.get(data_in_fields::status), 0);
                ended.insert(itt);
            }
        }
        for (const auto& [itt, place] : reads) {
            // Turns the read's first block back into a place in `contents`, whose byte 0 lies at
            // LBA 16.
            const auto from = contents.begin() + static_cast<std::ptrdiff_t>((place.first - lba_base) * 4096);
            EXPECT_TRUE(std::equal(got[itt].begin(), got[itt].end(), from, from + place.second * 4096) &&
                        got[itt].size() == place.second * 4096u)
                << "read " << itt << " in round " << round;
        }
    }
    backend.set_delay(0us);
    expect_unharmed();
}

INSTANTIATE_TEST_SUITE_P(Digests, TwoAnsweringThreadsTest,
                         ::testing::Values(digest_row{"none", false, false}, digest_row{"header", true, false},
                                           digest_row{"both", true, true}),
                         [](const auto& info) { return std::string(info.param.what); });

// A connection that ends while its commands are at the port: their
// completions come to a session whose worker has gone (or is going), and
// end there; a write still reaches the disk, nothing else is harmed.
struct gone_row {
    const char* what;
    // Writes leave something on the disk to look for afterwards. For reads, the sign of success is
    // that the target goes on serving others.
    bool write;
    bool digests;
    bool half_close;  // the initiator half-closes instead of closing
};
class EndedWithCommandsAtThePortTest : public ProtocolTest, public ::testing::WithParamInterface<gone_row> {};

// Four commands are held at the backend, the connection is ended, and only then are they released.
// Their completions therefore find a session that is ending or gone. The writes' data came as
// immediate data, so the backend has all it needs without the initiator.
TEST_P(EndedWithCommandsAtThePortTest, CompletionsEndQuietly) {
    const gone_row& row = GetParam();
    text_pairs keys = {{"ImmediateData", "Yes"}};
    if (row.digests) keys.insert(keys.end(), {{"HeaderDigest", "CRC32C"}, {"DataDigest", "CRC32C"}});
    auto s = session(keys, row.digests, row.digests);
    backend.hold_commands(true);
    constexpr std::uint32_t lba = 90;
    constexpr int commands = 4;
    const auto data = pattern(commands * 4096, 0x2b);
    for (int i = 0; i < commands; ++i) {
        const auto itt = static_cast<std::uint32_t>(0x300 + i);
        const auto at = lba + static_cast<std::uint32_t>(i);
        if (row.write)
            s->send(s->scsi_command(itt, write10(at, 1), 4096, false, true),
                    std::span(data).subspan(static_cast<std::size_t>(i) * 4096, 4096));
        else
            s->send(s->scsi_command(itt, read10(at, 1), 4096, true, false));
    }
    ASSERT_TRUE(backend.wait_for_held(commands, 10s));
    if (row.half_close) {
        s->finish_sending();
        // The commands are still held at this point, so the target has to close its side without
        // having their results.
        EXPECT_TRUE(s->wait_closed()) << "the target closes its end";
    } else {
        // Destroying the client drops the connection without a Logout.
        s.reset();
    }
    std::this_thread::sleep_for(20ms);  // the worker ends, or sleeps on, with the commands out
    backend.hold_commands(false);
    backend.release_held();
    if (row.write) {
        bool written = false;
        for (auto until = std::chrono::steady_clock::now() + 10s; !written && std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(1ms))
            written = backend.read_back(first_disk, lba, commands) == data;
        // The backend completes on its own thread, so the disk is looked at repeatedly for up to
        // 10 s before this is judged.
        EXPECT_TRUE(written) << "the writes the port took reach the disk";
    }
    // Another session of the disk starts and serves as before.
    auto again = session(keys, row.digests, row.digests);
    expect_ping(*again, 0x3ff);
    expect_unharmed();
}

INSTANTIATE_TEST_SUITE_P(Ends, EndedWithCommandsAtThePortTest,
                         ::testing::Values(gone_row{"reads_closed", false, false, false},
                                           gone_row{"writes_closed", true, false, false},
                                           gone_row{"reads_half_closed_with_digests", false, true, true},
                                           gone_row{"writes_half_closed_with_digests", true, true, true}),
                         [](const auto& info) { return std::string(info.param.what); });

// ------------------------------------------------------------ hop marks

// What on_hop reported, from whichever thread called it.
struct hop_log {
    std::mutex mutex;
    std::vector<session_hop> hops;
};
// One log for the whole process, because record_hop is a plain function with no object to keep it
// in. Tests therefore have to clear it before they count.
hop_log& recorded_hops() {
    static hop_log log;
    return log;
}
// It runs in the middle of the front end's own work and is noexcept, so a failure to grow the list
// would end the program.
void record_hop(session_hop hop) noexcept {
    auto& log = recorded_hops();
    std::lock_guard lock(log.mutex);
    log.hops.push_back(hop);
}

class HopMarksTest : public ProtocolTest {
protected:
    void configure(target_options& o) override { o.on_hop = record_hop; }

    static void clear() {
        std::lock_guard lock(recorded_hops().mutex);
        recorded_hops().hops.clear();
    }
    // The hops so far but the worker's wake-ups (which depend on timing),
    // once `last` has come: the sender may mark it after the peer has the bytes.
    static std::vector<session_hop> hops_until(session_hop last) {
        const auto seen = [] {
            std::lock_guard lock(recorded_hops().mutex);
            std::vector<session_hop> hops;
            for (auto hop : recorded_hops().hops)
                if (hop != session_hop::worker_woken) hops.push_back(hop);
            return hops;
        };
        for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(1ms)) {
            const auto hops = seen();
            if (!hops.empty() && hops.back() == last) return hops;
        }
        return seen();
    }
};

// One command at a time, each hop once and in the command's order, whichever
// thread passes it; a command the front end answers itself never reaches
// the backend.
TEST_F(HopMarksTest, EachCommandPassesItsHopsInOrder) {
    using enum session_hop;
    // The full path of a command that goes to the disk. One the front end answers itself lacks the
    // two steps in the middle, submitted and completed.
    const std::vector<session_hop> through_the_backend = {command_received, submitted, completed, answer_queued,
                                                          answer_sent};
    std::vector<std::uint8_t> too_long(16, 0);
    too_long[0] = 0x88;                // READ(16)
    store_be32(&too_long[10], 8192);  // 32 MiB: above the command limit
    const auto data = pattern(4096, 0x19);
    const struct {
        const char* what;
        std::vector<std::uint8_t> cdb;
        std::uint32_t length;
        bool read, write;
        bool held;  // completed while the worker sleeps
        std::vector<session_hop> expected;
    } rows[] = {
        {"read", read10(3, 1), 4096, true, false, false, through_the_backend},
        {"read completed while the worker sleeps", read10(4, 1), 4096, true, false, true, through_the_backend},
        {"write with immediate data", write10(40, 1), 4096, false, true, false, through_the_backend},
        {"TEST UNIT READY", test_unit_ready, 0, false, false, true, through_the_backend},
        {"answered by the front end", too_long, 8192 * 4096, true, false, false,
         {command_received, answer_queued, answer_sent}},
    };
    auto s = session({{"ImmediateData", "Yes"}});
    std::uint32_t itt = 0x500;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // The row before has waited for its answer_sent, so no late hop of that command can land
        // in the log after this.
        clear();
        // Holding starts before the command is sent. Otherwise the backend could complete it while
        // the worker is still awake, and the row would not test what its name says.
        if (row.held) backend.hold_commands(true);
        s->send(s->scsi_command(itt, row.cdb, row.length, row.read, row.write), row.write ? data : decltype(data){});
        if (row.held) {
            ASSERT_TRUE(backend.wait_for_held(1, 10s));
            std::this_thread::sleep_for(20ms);  // the worker is asleep
            // Holding ends before the release, so the rows that follow are completed without help.
            backend.hold_commands(false);
            backend.release_held();
        }
        auto r = s->receive();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->header.get(common_fields::initiator_task_tag), itt);
        // Asking for answer_sent as the last hop also waits for a mark that may be made after the
        // client has received the bytes.
        EXPECT_EQ(hops_until(answer_sent), row.expected);
        ++itt;
    }
    expect_unharmed();
}

}  // namespace
}  // namespace ostrel::iscsi::testing
