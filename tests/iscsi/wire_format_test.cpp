// The pure parts of the front end, each against a table that shows a fault:
// CRC32C and MD5 known answers, header field placement, CDB lengths, LUN
// fields, text data, portal addresses.
#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "iscsi/cdb_length.h"
#include "iscsi/chap.h"
#include "iscsi/crc32c.h"
#include "iscsi/lun_address.h"
#include "iscsi/md5.h"
#include "iscsi/pdu_header.h"
#include "iscsi/portal_address.h"
#include "iscsi/text_data.h"

namespace ostrel::iscsi::testing {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> counting(bool up) {
    std::vector<std::uint8_t> v(32);
    for (int i = 0; i < 32; ++i) v[i] = static_cast<std::uint8_t>(up ? i : 31 - i);
    return v;
}

// RFC 7143 appendix A.4 and the common check value of CRC32C.
TEST(Crc32c, KnownAnswers) {
    const std::vector<std::uint8_t> read10_pdu = {
        0x01, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x18,
        0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    struct row {
        const char* what;
        std::vector<std::uint8_t> input;
        std::uint32_t crc;
    } rows[] = {
        {"32 zero bytes", std::vector<std::uint8_t>(32, 0x00), 0x8a9136aa},
        {"32 bytes 0xff", std::vector<std::uint8_t>(32, 0xff), 0x62a8ab43},
        {"0 to 31", counting(true), 0x46dd794e},
        {"31 to 0", counting(false), 0x113fdb5c},
        {"an iSCSI READ(10) command PDU", read10_pdu, 0xd9963a56},
        {"123456789", bytes_of("123456789"), 0xe3069283},
        {"nothing", {}, 0x00000000},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(crc32c(r.input), r.crc) << r.what;
        EXPECT_EQ(crc32c_end(crc32c_update_portable(crc32c_begin, r.input)), r.crc) << r.what << " (tables)";
    }
}

TEST(Crc32c, PiecesGiveTheSameAnswerAsTheWhole) {
    std::vector<std::uint8_t> data(1000);
    std::iota(data.begin(), data.end(), 7);
    const std::uint32_t whole = crc32c(data);
    for (std::size_t cut : {0, 1, 7, 8, 9, 500, 999, 1000}) {
        std::uint32_t s = crc32c_update(crc32c_begin, std::span(data).first(cut));
        s = crc32c_update(s, std::span(data).subspan(cut));
        EXPECT_EQ(crc32c_end(s), whole) << "cut at " << cut;
    }
}

std::string hex(const md5_digest& d) {
    std::string s;
    for (auto b : d) {
        s += "0123456789abcdef"[b >> 4];
        s += "0123456789abcdef"[b & 15];
    }
    return s;
}

// RFC 1321 appendix A.5.
TEST(Md5, KnownAnswers) {
    struct row {
        std::string input;
        const char* digest;
    } rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& r : rows) {
        md5 whole;
        whole.update(bytes_of(r.input));
        EXPECT_EQ(hex(whole.finish()), r.digest) << '"' << r.input << '"';
        // Byte by byte crosses every block boundary differently.
        md5 pieces;
        for (char c : r.input) pieces.update(bytes_of(std::string_view(&c, 1)));
        EXPECT_EQ(hex(pieces.finish()), r.digest) << '"' << r.input << "\" byte by byte";
    }
}

TEST(PduHeader, FieldsLandWhereTheWireFormatPutsThem) {
    pdu_header h(opcode::scsi_command);
    h.set(common_fields::immediate, true);
    h.set(common_fields::final, true);
    h.set(scsi_command_fields::read, true);
    h.set(scsi_command_fields::attribute, static_cast<std::uint8_t>(task_attribute::simple));
    h.set(common_fields::total_ahs_length, 5);
    h.set(common_fields::data_segment_length, 0x123456);
    h.set(common_fields::lun, 0x0001000000000000);
    h.set(common_fields::initiator_task_tag, 0xa1b2c3d4);
    h.set(scsi_command_fields::expected_data_transfer_length, 0x00010000);
    h.set(scsi_command_fields::cmd_sn, 0x11223344);
    h.set(scsi_command_fields::exp_stat_sn, 0x55667788);
    const std::uint8_t cdb[] = {0x28, 0, 0, 0, 0, 1, 0, 0, 8, 0};
    h.set(scsi_command_fields::cdb, cdb);

    const std::uint8_t expected[48] = {
        0x41, 0xc1, 0x00, 0x00, 0x05, 0x12, 0x34, 0x56, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0xa1, 0xb2, 0xc3, 0xd4, 0x00, 0x01, 0x00, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
        0x28, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::vector<std::uint8_t>(h.bytes.begin(), h.bytes.end()),
              std::vector<std::uint8_t>(std::begin(expected), std::end(expected)));

    // Decoding reads back what encoding wrote, without touching neighbours.
    EXPECT_EQ(h.op(), opcode::scsi_command);
    EXPECT_TRUE(h.get(common_fields::immediate));
    EXPECT_TRUE(h.get(scsi_command_fields::read));
    EXPECT_FALSE(h.get(scsi_command_fields::write));
    EXPECT_EQ(h.get(common_fields::data_segment_length), 0x123456u);
    EXPECT_EQ(h.get(scsi_command_fields::cmd_sn), 0x11223344u);
}

TEST(PduHeader, LoginStagesShareOneByteWithTheirFlags) {
    pdu_header h(opcode::login_response);
    h.set(login_response_fields::transit, true);
    h.set(login_response_fields::current_stage, 1);
    h.set(login_response_fields::next_stage, 3);
    h.set(login_response_fields::status, static_cast<std::uint16_t>(login_status::not_found));
    EXPECT_EQ(h.bytes[1], 0x87);
    EXPECT_EQ(h.bytes[36], 0x02);
    EXPECT_EQ(h.bytes[37], 0x03);
    h.set(login_response_fields::current_stage, 0);
    EXPECT_EQ(h.bytes[1], 0x83) << "clearing a stage leaves T and NSG";
}

TEST(CdbLength, FollowsTheOperationCodeGroup) {
    struct row {
        std::uint8_t opcode;
        std::optional<std::uint8_t> length;
    } rows[] = {
        {0x00, 6},  {0x12, 6},  {0x1f, 6},              // group 0
        {0x28, 10}, {0x3f, 10}, {0x5a, 10}, {0x5f, 10}, // groups 1 and 2
        {0x60, std::nullopt}, {0x7f, std::nullopt},     // group 3: reserved, variable length
        {0x88, 16}, {0x9e, 16}, {0x9f, 16},             // group 4
        {0xa0, 12}, {0xbf, 12},                         // group 5
        {0xc0, std::nullopt}, {0xff, std::nullopt},     // groups 6 and 7: vendor specific
    };
    for (const auto& r : rows) EXPECT_EQ(cdb_length_for_opcode(r.opcode), r.length) << "opcode " << int(r.opcode);
}

TEST(LunAddress, DecodesSingleLevelPeripheralAndFlatAddressing) {
    struct row {
        std::uint64_t field;
        std::uint16_t lun;
    } rows[] = {
        {0x0000000000000000, 0},
        {0x0005000000000000, 5},                    // peripheral device addressing
        {0x4005000000000000, 5},                    // flat space addressing
        {0x7fff000000000000, 16383},                // the highest flat LUN
        {0x8005000000000000, unaddressable_lun},    // logical unit addressing
        {0xc005000000000000, unaddressable_lun},    // extended addressing
        {0x0005000100000000, unaddressable_lun},    // a second level
        {0x0000000000000001, unaddressable_lun},    // the last byte of the field
    };
    for (const auto& r : rows) EXPECT_EQ(decode_lun(r.field), r.lun) << std::hex << "field 0x" << r.field;
}

TEST(TextData, ParsesPairsAndRefusesMalformedOnes) {
    auto ok = parse_text(bytes_of(std::string("A=1\0B=x=y\0C=\0\0\0", 15)));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (text_pairs{{"A", "1"}, {"B", "x=y"}, {"C", ""}}));

    struct row {
        const char* what;
        std::string text;
    } bad[] = {
        {"no equals sign", std::string("Key\0", 4)},
        {"empty name", std::string("=v\0", 3)},
        {"name over 63 bytes", std::string(64, 'k') + "=v"},
        {"value over 8192 bytes", "K=" + std::string(8193, 'v')},
    };
    for (const auto& r : bad) EXPECT_FALSE(parse_text(bytes_of(r.text))) << r.what;

    EXPECT_EQ(serialize_text({{"A", "1"}, {"B", ""}}), bytes_of(std::string("A=1\0B=\0", 7)));
}

TEST(PortalAddress, ParsesAddrColonPort) {
    struct row {
        const char* text;
        std::optional<portal_address> parsed;
    } rows[] = {
        {"127.0.0.1:3260", portal_address{"127.0.0.1", 3260}},
        {"0.0.0.0:0", portal_address{"0.0.0.0", 0}},
        {"[::1]:3261", portal_address{"::1", 3261}},
        {"127.0.0.1", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:32a", std::nullopt},
        {"localhost:3260", std::nullopt},
        {"::1:3260", std::nullopt},
        {"[::1]3260", std::nullopt},
        {"300.0.0.1:3260", std::nullopt},
    };
    for (const auto& r : rows) {
        auto p = parse_portal_address(r.text);
        ASSERT_EQ(p.has_value(), r.parsed.has_value()) << r.text;
        if (p) {
            EXPECT_EQ(p->host, r.parsed->host) << r.text;
            EXPECT_EQ(p->port, r.parsed->port) << r.text;
        }
    }
    EXPECT_EQ((portal_address{"::1", 3260}.to_string()), "[::1]:3260");
}

TEST(Chap, BinaryValuesInHexAndBase64) {
    struct row {
        const char* text;
        std::optional<std::vector<std::uint8_t>> bytes;
    } rows[] = {
        {"0x00ff10", std::vector<std::uint8_t>{0x00, 0xff, 0x10}},
        {"0XABC", std::vector<std::uint8_t>{0x0a, 0xbc}},  // odd count: a leading zero
        {"0bAP8Q", std::vector<std::uint8_t>{0x00, 0xff, 0x10}},
        {"0bAA==", std::vector<std::uint8_t>{0x00}},
        {"0xfg", std::nullopt},
        {"ff00", std::nullopt},
        {"0x", std::nullopt},
        {"0b*A", std::nullopt},
    };
    for (const auto& r : rows) EXPECT_EQ(decode_binary_value(r.text), r.bytes) << r.text;
}

TEST(Chap, VerifiesOnlyTheRightNameAndSecret) {
    const chap_credentials expected{"alice", "a-secret-of-16-b"};
    const std::vector<std::uint8_t> challenge(chap_challenge_length, 0x5a);
    const chap_challenge c(7, challenge);
    const std::string right = encode_hex_value(chap_md5_response(7, expected.secret, challenge));
    EXPECT_TRUE(c.verify(expected, "alice", right));

    struct row {
        const char* what;
        std::string name;
        std::string response;
    } rows[] = {
        {"other user", "bob", right},
        {"other secret", "alice", encode_hex_value(chap_md5_response(7, "another-secret!!", challenge))},
        {"other identifier", "alice", encode_hex_value(chap_md5_response(8, expected.secret, challenge))},
        {"truncated response", "alice", right.substr(0, right.size() - 2)},
        {"not a binary value", "alice", "hello"},
    };
    for (const auto& r : rows) EXPECT_FALSE(c.verify(expected, r.name, r.response)) << r.what;
}

}  // namespace
}  // namespace ostrel::iscsi::testing
