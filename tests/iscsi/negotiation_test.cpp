// Key negotiation rules, the CmdSN window and the mapping of port answers,
// each as a table of cases.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "iscsi/command_window.h"
#include "iscsi/completion_mapping.h"
#include "iscsi/negotiation.h"

namespace ostrel::iscsi::testing {
namespace {

TEST(Negotiation, AnswersEachKeyByItsRule) {
    target_offer offer;  // MaxBurst 1 MiB, FirstBurst 256 KiB, InitialR2T No, ImmediateData Yes, MaxOutstandingR2T 16
    struct row {
        const char* key;
        const char* value;
        std::optional<std::string> answer;
    } rows[] = {
        {"HeaderDigest", "CRC32C,None", "CRC32C"},
        {"HeaderDigest", "None,CRC32C", "None"},  // the initiator's order decides
        {"DataDigest", "MD5,CRC32C", "CRC32C"},
        {"DataDigest", "MD5", "Reject"},
        {"MaxBurstLength", "262144", "262144"},      // minimum: theirs is smaller
        {"MaxBurstLength", "16776192", "1048576"},   // minimum: ours is smaller
        {"MaxBurstLength", "0x40000", "262144"},     // hexadecimal numbers
        {"MaxBurstLength", "511", "Reject"},         // below the range
        {"MaxBurstLength", "12ab", "Reject"},
        {"FirstBurstLength", "65536", "65536"},
        {"InitialR2T", "No", "No"},                  // OR: No and No
        {"InitialR2T", "Yes", "Yes"},
        {"ImmediateData", "Yes", "Yes"},             // AND: Yes and Yes
        {"ImmediateData", "No", "No"},
        {"ImmediateData", "Maybe", "Reject"},
        {"MaxOutstandingR2T", "1", "1"},
        {"MaxOutstandingR2T", "64", "16"},
        {"DataPDUInOrder", "No", "Yes"},             // OR with our Yes
        {"DataSequenceInOrder", "No", "Yes"},
        {"ErrorRecoveryLevel", "2", "0"},
        {"MaxConnections", "8", "1"},
        {"DefaultTime2Wait", "0", "2"},              // maximum
        {"DefaultTime2Wait", "10", "10"},
        {"DefaultTime2Retain", "20", "0"},           // minimum
        {"iSCSIProtocolLevel", "2", "1"},
        {"TaskReporting", "FastAbort,RFC3720", "RFC3720"},
        {"IFMarker", "No", "Reject"},                // obsolete keys (RFC 7143 13.25)
        {"OFMarkInt", "2048~8192", "Reject"},
        {"MaxRecvDataSegmentLength", "65536", std::nullopt},  // a declaration: no answer
        {"MaxRecvDataSegmentLength", "100", "Reject"},
        {"X-com.example.Feature", "1", "NotUnderstood"},
        {"NoSuchKey", "1", "NotUnderstood"},
    };
    for (const auto& r : rows) {
        operational_negotiator n(offer);
        EXPECT_EQ(n.answer(r.key, r.value, session_type::normal, negotiation_phase::login), r.answer)
            << r.key << "=" << r.value;
    }
}

TEST(Negotiation, ResultsBecomeTheSessionParameters) {
    operational_negotiator n{target_offer{}};
    n.answer("HeaderDigest", "CRC32C", session_type::normal, negotiation_phase::login);
    n.answer("MaxRecvDataSegmentLength", "65536", session_type::normal, negotiation_phase::login);
    n.answer("MaxBurstLength", "262144", session_type::normal, negotiation_phase::login);
    n.answer("InitialR2T", "Yes", session_type::normal, negotiation_phase::login);
    n.answer("ImmediateData", "No", session_type::normal, negotiation_phase::login);
    const auto& p = n.parameters();
    EXPECT_TRUE(p.header_digest);
    EXPECT_FALSE(p.data_digest);
    EXPECT_EQ(p.initiator_max_recv_data_segment_length, 65536u);
    EXPECT_EQ(p.target_max_recv_data_segment_length, target_offer{}.max_recv_data_segment_length);
    EXPECT_EQ(p.max_burst_length, 262144u);
    EXPECT_TRUE(p.initial_r2t);
    EXPECT_FALSE(p.immediate_data);
    // Without immediate or unsolicited data the first burst is moot.
    EXPECT_TRUE(n.first_burst_irrelevant());
}

TEST(Negotiation, DataKeysAreIrrelevantInDiscoveryAndLoginKeysLaterRejected) {
    operational_negotiator n{target_offer{}};
    for (const char* key : {"MaxBurstLength", "FirstBurstLength", "MaxOutstandingR2T"})
        EXPECT_EQ(n.answer(key, "65536", session_type::discovery, negotiation_phase::login), "Irrelevant") << key;
    for (const char* key : {"InitialR2T", "ImmediateData", "DataPDUInOrder", "DataSequenceInOrder"})
        EXPECT_EQ(n.answer(key, "Yes", session_type::discovery, negotiation_phase::login), "Irrelevant") << key;
    EXPECT_EQ(n.answer("HeaderDigest", "None", session_type::discovery, negotiation_phase::login), "None");
    // In full feature phase only MaxRecvDataSegmentLength may change.
    EXPECT_EQ(n.answer("MaxBurstLength", "65536", session_type::normal, negotiation_phase::full_feature), "Reject");
    EXPECT_EQ(n.answer("MaxRecvDataSegmentLength", "16384", session_type::normal, negotiation_phase::full_feature),
              std::nullopt);
    EXPECT_EQ(n.parameters().initiator_max_recv_data_segment_length, 16384u);
}

TEST(CommandWindow, TakesCommandsInsideTheWindowOnce) {
    command_window w(100, 4);  // ExpCmdSN 100, MaxCmdSN 103
    using v = command_window::verdict;
    struct step {
        std::uint32_t cmd_sn;
        v verdict;
        std::uint32_t expected_after;
    } steps[] = {
        {99, v::ignore, 100},   // before the window
        {104, v::ignore, 100},  // after MaxCmdSN
        {100, v::accept, 101},
        {100, v::ignore, 101},  // duplicate
        {102, v::accept, 101},  // ahead of a gap: ExpCmdSN waits
        {102, v::ignore, 101},  // duplicate ahead of the gap
        {101, v::accept, 103},  // the gap fills: ExpCmdSN jumps over 102
        {103, v::accept, 104},
        {104, v::ignore, 104},  // all four in flight: the window is closed
    };
    for (const auto& s : steps) {
        EXPECT_EQ(w.receive(s.cmd_sn), s.verdict) << "CmdSN " << s.cmd_sn;
        EXPECT_EQ(w.expected(), s.expected_after) << "after CmdSN " << s.cmd_sn;
    }
    EXPECT_EQ(w.maximum(), 103u);
    w.finished();
    EXPECT_EQ(w.maximum(), 104u) << "a finished command opens one place";
    EXPECT_EQ(w.receive(104), v::accept);
}

TEST(CmdSnPlace, IsGivenBackOnceWhicheverWayItsHolderEnds) {
    using said = std::optional<bool>;  // what keep() answered, when it was asked
    struct row {
        const char* path;
        std::function<said(command_window&)> holder;  // ends one place its own way
        std::uint32_t opened;                          // places MaxCmdSN moves by
        said kept;
    } rows[] = {
        {"goes out of scope", [](command_window& w) { cmd_sn_place p(w); return said{}; }, 1, {}},
        {"given back, then goes",
         [](command_window& w) {
             cmd_sn_place p(w);
             p.give_back();
             return said{};
         },
         1, {}},
        {"moved, then both go",
         [](command_window& w) {
             cmd_sn_place p(w);
             cmd_sn_place q(std::move(p));
             return said{};
         },
         1, {}},
        {"returned in an optional",
         [](command_window& w) {
             std::optional<cmd_sn_place> o = cmd_sn_place{w};
             return said{};
         },
         1, {}},
        {"kept", [](command_window& w) { cmd_sn_place p(w); return said{p.keep()}; }, 0, true},
        {"kept, then given back",
         [](command_window& w) {
             cmd_sn_place p(w);
             const bool kept = p.keep();
             p.give_back();
             return said{kept};
         },
         0, true},
        {"none held, as by an immediate command", [](command_window&) { cmd_sn_place p; return said{p.keep()}; }, 0,
         false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        // Two commands in flight, so that a place given back twice shows.
        command_window w(100, 4);
        ASSERT_EQ(w.receive(100), command_window::verdict::accept);
        ASSERT_EQ(w.receive(101), command_window::verdict::accept);
        const std::uint32_t before = w.maximum();
        EXPECT_EQ(r.holder(w), r.kept);
        EXPECT_EQ(w.maximum() - before, r.opened);
        EXPECT_EQ(w.in_flight(), 2 - r.opened);
    }
}

TEST(CommandWindow, WrapsAroundTheSerialNumberSpace) {
    command_window w(0xfffffffe, 64);
    EXPECT_EQ(w.receive(0xfffffffe), command_window::verdict::accept);
    EXPECT_EQ(w.receive(0xffffffff), command_window::verdict::accept);
    EXPECT_EQ(w.receive(0), command_window::verdict::accept);
    EXPECT_EQ(w.expected(), 1u);
    EXPECT_EQ(w.receive(0xfffffffd), command_window::verdict::ignore);
    EXPECT_EQ(w.maximum(), 0xfffffffeu + 63);
}

scsi_result result(std::uint8_t srb, std::uint8_t scsi, std::size_t data = 0, std::uint32_t residual = 0,
                   bool overflow = false) {
    scsi_result r;
    r.srb_status = srb;
    r.scsi_status = scsi;
    r.data_in.assign(data, 0xab);
    r.residual = residual;
    r.overflow = overflow;
    if (scsi == 0x02) r.sense = fixed_format_sense({0x05, 0x21, 0x00});
    return r;
}

TEST(CompletionMapping, OnePlaceForEveryPortAnswer) {
    using resp = scsi_service_response;
    struct row {
        const char* what;
        scsi_result in;
        std::uint32_t expected_length;
        bool reads;
        resp response;
        std::uint8_t status;
        bool sense;
        std::size_t data;
        bool underflow, overflow;
        std::uint32_t residual;
        bool gone;
    } rows[] = {
        {"success with all data", result(0x01, 0, 4096), 4096, true, resp::command_completed_at_target, 0, false,
         4096, false, false, 0, false},
        {"success with less data", result(0x12, 0, 36, 4060), 4096, true, resp::command_completed_at_target, 0, false,
         36, true, false, 4060, false},
        {"more data than room is cut", result(0x01, 0, 8192), 4096, true, resp::command_completed_at_target, 0, false,
         4096, false, false, 0, false},
        {"device had more: overflow", result(0x01, 0, 4096, 4096, true), 4096, true,
         resp::command_completed_at_target, 0, false, 4096, false, true, 4096, false},
        {"write with residual", result(0x01, 0, 0, 512), 4096, false, resp::command_completed_at_target, 0, false, 0,
         true, false, 512, false},
        {"check condition, error with autosense", result(0x84, 0x02), 4096, true, resp::command_completed_at_target,
         0x02, true, 0, false, false, 0, false},
        {"check condition, plain error", result(0x04, 0x02), 4096, true, resp::command_completed_at_target, 0x02, true,
         0, false, false, 0, false},
        {"check condition, phase sequence failure", result(0x14, 0x02), 0, false,
         resp::command_completed_at_target, 0x02, true, 0, false, false, 0, false},
        {"scsi busy", result(0x04, 0x08), 0, false, resp::command_completed_at_target, 0x08, false, 0, false, false, 0,
         false},
        {"port busy", result(0x05, 0x00), 0, false, resp::command_completed_at_target, 0x08, false, 0, false, false, 0,
         false},
        {"aborted by someone else", result(0x02, 0x00), 0, false, resp::command_completed_at_target, 0x40, false, 0,
         false, false, 0, false},
        {"no device: the program went away", result(0x08, 0x00), 4096, true, resp::target_failure, 0x02, false, 0, false,
         false, 0, true},
        {"no device with queue frozen", result(0x48, 0x00), 4096, true, resp::target_failure, 0x02, false, 0, false,
         false, 0, true},
        {"invalid target id", result(0x21, 0x00), 0, false, resp::target_failure, 0x02, false, 0, false, false, 0, true},
        {"invalid lun", result(0x20, 0x00), 0, false, resp::command_completed_at_target, 0x02, true, 0, false, false, 0,
         false},
        {"timeout", result(0x09, 0x00), 0, false, resp::target_failure, 0x02, false, 0, false, false, 0, false},
    };
    for (auto& r : rows) {
        auto a = map_completion(r.in, r.expected_length, r.reads);
        EXPECT_EQ(a.response, r.response) << r.what;
        EXPECT_EQ(a.status, r.status) << r.what;
        EXPECT_EQ(!a.sense.empty(), r.sense) << r.what;
        EXPECT_EQ(a.data_in.size(), r.data) << r.what;
        EXPECT_EQ(a.underflow, r.underflow) << r.what;
        EXPECT_EQ(a.overflow, r.overflow) << r.what;
        EXPECT_EQ(a.residual, r.residual) << r.what;
        EXPECT_EQ(a.target_gone, r.gone) << r.what;
    }
}

TEST(CompletionMapping, StatusRidesInDataInOnlyWithoutException) {
    EXPECT_TRUE(map_completion(result(0x01, 0, 512), 512, true).status_in_data_in());
    EXPECT_FALSE(map_completion(result(0x01, 0, 0), 512, true).status_in_data_in()) << "no Data-In to carry it";
    EXPECT_FALSE(map_completion(result(0x84, 0x02), 512, true).status_in_data_in()) << "sense needs a SCSI Response";
    EXPECT_FALSE(map_completion(result(0x08, 0), 512, true).status_in_data_in());
}

}  // namespace
}  // namespace ostrel::iscsi::testing
