// `ostrel-host ctl` as an operator scripts it: list and every command in
// JSON, stats counting a known workload, scsi with files, decoded sense and
// the exit status.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>

#include "iscsi/pdu_header.h"
#include "tests/iscsi/raw_initiator.h"
#include "tests/server/operator_control/ctl_fixture.h"

namespace ostrel::server::testing {
namespace {

using nlohmann::json;

constexpr std::uint64_t block = 4096;
constexpr int exit_check_condition = 3;
constexpr int exit_not_good = 4;

// CDBs in hex, for the command line.
std::string read10(unsigned lba, unsigned blocks) {
    char text[32];
    std::snprintf(text, sizeof text, "2800%08x00%04x00", lba, blocks);
    return text;
}
std::string write10(unsigned lba, unsigned blocks) {
    char text[32];
    std::snprintf(text, sizeof text, "2a00%08x00%04x00", lba, blocks);
    return text;
}
const std::string unknown_operation = "ff0000000000";
const std::string test_unit_ready = "000000000000";

json parsed(const e2e::testing::run_result& run) {
    json value = json::parse(run.output, nullptr, false);
    EXPECT_FALSE(value.is_discarded()) << "not JSON: " << run.output << run.errors;
    return value;
}

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + seed + i / 251);
    return bytes;
}

TEST_F(served_disk, ListInJsonNamesTheDiskItsSizeItsTargetAndItsProgram) {
    e2e::testing::run_result run = ctl({"list", "--json"});
    ASSERT_EQ(run.code, 0) << run.errors;
    json list = parsed(run);
    ASSERT_EQ(list["adapters"].size(), 1u) << run.output;
    const json& adapter = list["adapters"][0];
    EXPECT_EQ(adapter["adapter"], 0);
    EXPECT_EQ(adapter["program_pids"], json::array({kelvad->pid()}));
    ASSERT_EQ(adapter["disks"].size(), 1u) << run.output;
    const json& disk = adapter["disks"][0];
    EXPECT_EQ(disk["target"], 0);
    EXPECT_EQ(disk["lun"], 0);
    EXPECT_EQ(disk["vendor"], "Talvenix");
    EXPECT_EQ(disk["block_size"], block);
    EXPECT_EQ(disk["blocks"], 65536);
    EXPECT_EQ(disk["size_bytes"], 268435456);
    EXPECT_EQ(disk["iscsi_name"], "iqn.2026-12.local.ostrel:a0.t0");
    EXPECT_EQ(disk["iscsi_sessions"], 0);
}

TEST_F(served_disk, EveryCommandAnswersInJson) {
    const std::vector<std::vector<std::string>> rows = {
        {"--json", "stats"},
        {"--json", "scsi", "0", "0", test_unit_ready},
        {"--json", "add"},
        {"--json", "shutdown", "1"},
        {"--json", "remove", "1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row));
        e2e::testing::run_result run = ctl(row);
        EXPECT_EQ(run.code, 0) << run.errors;
        json answer = parsed(run);
        EXPECT_TRUE(answer.is_object());
    }
    EXPECT_EQ(parsed(ctl({"add", "--json"}))["adapter"], 2) << "the option may come last too";
}

TEST_F(served_disk, StatsCountAKnownWorkloadExactly) {
    struct row {
        std::vector<std::string> arguments;
        int code;
    } workload[] = {
        {{"scsi", "0", "0", write10(10, 1), "--out-hex", std::string(2 * block, 'a')}, 0},
        {{"scsi", "0", "0", write10(11, 2), "--out-hex", std::string(4 * block, 'b')}, 0},
        {{"scsi", "0", "0", read10(10, 3), "--in", std::to_string(3 * block)}, 0},
        {{"scsi", "0", "0", read10(0, 1), "--in", std::to_string(block)}, 0},
        {{"scsi", "0", "0", unknown_operation}, exit_check_condition},
        {{"scsi", "0", "0", test_unit_ready}, 0},
    };
    for (const auto& r : workload) ASSERT_EQ(ctl(r.arguments).code, r.code) << ::testing::PrintToString(r.arguments);

    e2e::testing::run_result run = ctl({"stats", "0", "0", "--json"});
    ASSERT_EQ(run.code, 0) << run.errors;
    json stats = parsed(run);
    ASSERT_EQ(stats["disks"].size(), 1u) << run.output;
    const json& disk = stats["disks"][0];
    EXPECT_EQ(disk["commands"], 6);
    EXPECT_EQ(disk["bytes_written"], 3 * block);
    EXPECT_EQ(disk["bytes_read"], 4 * block);
    EXPECT_EQ(disk["errors"]["check_condition"], 1);
    for (const char* kind : {"busy", "no_device", "aborted", "refused", "other"}) EXPECT_EQ(disk["errors"][kind], 0) << kind;
    std::uint64_t timed = 0;
    for (const auto& bucket : disk["latency_us"]["histogram"]) timed += bucket["count"].get<std::uint64_t>();
    EXPECT_EQ(timed, 6u) << "every command is timed once";
    EXPECT_LE(disk["latency_us"]["p50"], disk["latency_us"]["p99"]);
    EXPECT_LE(disk["latency_us"]["p99"], disk["latency_us"]["max"]);
    EXPECT_GT(disk["latency_us"]["max"], 0);

    // ctl list asks the capacity itself: not the operator's command, not counted.
    ASSERT_EQ(ctl({"list"}).code, 0);
    EXPECT_EQ(parsed(ctl({"stats", "--json"}))["disks"][0]["commands"], 6);

    e2e::testing::run_result text = ctl({"stats"});
    EXPECT_NE(text.output.find("adapter 0 target 0\n  commands 6 bytes_read 16384 bytes_written 12288\n"
                               "  errors 1 check_condition 1\n  latency_us p50 "),
              std::string::npos)
        << text.output;
    // A disk asked for by name is shown unused; an unknown adapter is an error.
    EXPECT_EQ(parsed(ctl({"stats", "0", "5", "--json"}))["disks"][0]["commands"], 0);
    e2e::testing::run_result unknown = ctl({"stats", "7"});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_NE(unknown.errors.find("no adapter 7"), std::string::npos) << unknown.errors;
}

// Over iSCSI: a session's commands count on the same disk, and ctl list
// counts the session.
TEST_F(served_disk, StatsCountIscsiCommandsAndListCountsTheSession) {
    namespace iscsi = ostrel::iscsi;
    ASSERT_NE(iscsi_port(), 0) << host->output();
    iscsi::testing::raw_initiator session(iscsi_port());
    auto login = session.login("iqn.2026-12.local.ostrel:a0.t0",
                               {{"InitialR2T", "No"}, {"ImmediateData", "Yes"}, {"FirstBurstLength", "65536"}});
    ASSERT_EQ(login.header.get(iscsi::login_response_fields::status), 0) << "login";
    EXPECT_EQ(parsed(ctl({"list", "--json"}))["adapters"][0]["disks"][0]["iscsi_sessions"], 1);

    const std::uint8_t write_two[] = {0x2a, 0, 0, 0, 0, 20, 0, 0, 2, 0};
    const std::vector<std::uint8_t> data = pattern(2 * block, 11);
    session.send(session.scsi_command(0x10, write_two, 2 * block, false, true), data);
    EXPECT_EQ(session.command_status(0x10), 0);
    const std::uint8_t read_three[] = {0x28, 0, 0, 0, 0, 20, 0, 0, 3, 0};
    session.send(session.scsi_command(0x11, read_three, 3 * block, true, false));
    EXPECT_EQ(session.command_status(0x11), 0);
    const std::uint8_t past_the_end[] = {0x28, 0, 0, 1, 0, 0, 0, 0, 1, 0};  // LBA 65536
    session.send(session.scsi_command(0x12, past_the_end, block, true, false));
    EXPECT_EQ(session.command_status(0x12), 2) << "CHECK CONDITION";

    const json stats = parsed(ctl({"stats", "0", "0", "--json"}));
    ASSERT_EQ(stats["disks"].size(), 1u);
    const json& disk = stats["disks"][0];
    EXPECT_EQ(disk["commands"], 3);
    EXPECT_EQ(disk["bytes_written"], 2 * block);
    EXPECT_EQ(disk["bytes_read"], 3 * block);
    EXPECT_EQ(disk["errors"]["check_condition"], 1);
    EXPECT_EQ(e2e::testing::read_file_range(image, 20 * block, 2 * block), data);
}

TEST_F(served_disk, ScsiDataRoundTripsThroughFiles) {
    const std::vector<std::uint8_t> sent = pattern(2 * block, 7);
    write_bytes(dir / "sent.bin", sent);
    e2e::testing::run_result write = ctl({"scsi", "0", "0", write10(3, 2), "--in-file", dir / "sent.bin"});
    EXPECT_EQ(write.code, 0) << write.errors;
    EXPECT_EQ(write.output.find("data"), std::string::npos) << "nothing came in: " << write.output;
    EXPECT_EQ(e2e::testing::read_file_range(image, 3 * block, 2 * block), sent);

    e2e::testing::run_result read = ctl({"scsi", "0", "0", read10(3, 2), "--in", std::to_string(2 * block), "--out-file",
                                dir / "received.bin"});
    EXPECT_EQ(read.code, 0) << read.errors;
    EXPECT_EQ(read.output, "srb_status 0x01 SRB_STATUS_SUCCESS\nscsi_status 0x00 GOOD\nresidual 0\n")
        << "the data went to the file, not the output";
    EXPECT_EQ(e2e::testing::read_file_range(dir / "received.bin", 0, 2 * block), sent);

    // A short read: the residual says how much of --in did not come.
    e2e::testing::run_result inquiry = ctl({"scsi", "0", "0", "120000006000", "--in", "200", "--json"});
    EXPECT_EQ(inquiry.code, 0) << inquiry.errors;
    json answer = parsed(inquiry);
    EXPECT_EQ(answer["residual"].get<unsigned>() + answer["data_length"].get<unsigned>(), 200u) << inquiry.output;
    EXPECT_GT(answer["residual"], 0) << inquiry.output;

    struct misuse {
        std::vector<std::string> arguments;
        int code;
        const char* says;
    } misuses[] = {
        {{"scsi", "0", "0", read10(0, 1), "--out-file", dir / "x"}, 2, "--out-file needs --in"},
        {{"scsi", "0", "0", write10(0, 1), "--in-file", dir / "sent.bin", "--out-hex", "00"}, 2, "both give"},
        {{"scsi", "0", "0", write10(0, 1), "--in-file", dir / "missing.bin"}, 1, "cannot read"},
    };
    for (const auto& m : misuses) {
        e2e::testing::run_result run = ctl(m.arguments);
        EXPECT_EQ(run.code, m.code) << ::testing::PrintToString(m.arguments);
        EXPECT_NE(run.errors.find(m.says), std::string::npos) << run.errors;
    }
}

TEST_F(served_disk, RefusalsAreDecodedAndTheExitStatusSaysSo) {
    struct row {
        const char* what;
        std::vector<std::string> arguments;
        int code;
        const char* shown;
    } rows[] = {
        {"unknown operation code", {"scsi", "0", "0", unknown_operation}, exit_check_condition,
         "srb_status 0x14 SRB_STATUS_PHASE_SEQUENCE_FAILURE\nscsi_status 0x02 CHECK CONDITION\nsense 70000500"},
        {"unknown operation code, named", {"scsi", "0", "0", unknown_operation}, exit_check_condition,
         " ILLEGAL REQUEST, INVALID COMMAND OPERATION CODE (asc 0x20 ascq 0x00)\n"},
        {"read past the end", {"scsi", "0", "0", read10(65536, 1), "--in", "4096"}, exit_check_condition,
         "ILLEGAL REQUEST, LOGICAL BLOCK ADDRESS OUT OF RANGE (asc 0x21 ascq 0x00)"},
        {"read past the end, its SrbStatus", {"scsi", "0", "0", read10(65536, 1), "--in", "4096"},
         exit_check_condition, "srb_status 0x14 SRB_STATUS_PHASE_SEQUENCE_FAILURE\n"},
        {"no disk at the target", {"scsi", "0", "5", test_unit_ready}, exit_not_good, "srb_status 0x"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        e2e::testing::run_result run = ctl(r.arguments);
        EXPECT_EQ(run.code, r.code) << run.output << run.errors;
        EXPECT_NE(run.output.find(r.shown), std::string::npos) << run.output;
        EXPECT_EQ(run.output.find("\ndata"), std::string::npos) << "nothing was transferred";
    }
    json refused = parsed(ctl({"scsi", "0", "0", unknown_operation, "--json"}));
    EXPECT_EQ(refused["srb_status"], 0x14);
    EXPECT_EQ(refused["srb_status_name"], "SRB_STATUS_PHASE_SEQUENCE_FAILURE");
    EXPECT_EQ(refused["scsi_status_name"], "CHECK CONDITION");
    EXPECT_EQ(refused["sense_key"], "ILLEGAL REQUEST");
    EXPECT_EQ(refused["asc"], 0x20);
    EXPECT_EQ(refused.count("data"), 0u);
}

}  // namespace
}  // namespace ostrel::server::testing
