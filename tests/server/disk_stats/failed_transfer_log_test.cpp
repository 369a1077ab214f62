// The host's line for each failed read or write, from whichever front end
// sent it: the disk, the command and its blocks, and the sense; a few at once
// and then held back (each counted in ctl stats all the same).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "iscsi/pdu_header.h"
#include "tests/iscsi/raw_initiator.h"
#include "tests/server/operator_control/ctl_fixture.h"

namespace ostrel::server::testing {
namespace {

constexpr std::uint32_t block = 4096;
// The lines let through at once, before the rest are held back.
constexpr std::size_t failure_lines_at_once = 5;
// ERROR_DISK_FULL, as a full file system makes every write of kelvad end.
const char* const writes_find_the_disk_full = "WriteCompletion=112:0";  // times 0: every one

class failing_writes : public served_disk {
protected:
    failing_writes() { kelvad_environment["OSTREL_FAULTS"] = writes_find_the_disk_full; }

    // The host's lines about disk 0 of adapter 0.
    std::vector<std::string> failure_lines() const {
        std::vector<std::string> lines;
        std::istringstream errors(e2e::testing::read_file(dir / "host.err"));
        for (std::string line; std::getline(errors, line);)
            if (line.find("ostrel-host: adapter 0 target 0: ") != std::string::npos) lines.push_back(line);
        return lines;
    }
};

std::string write10(unsigned lba) {
    char text[32];
    std::snprintf(text, sizeof text, "2a00%08x00000100", lba);
    return text;
}

TEST_F(failing_writes, EachFailedReadOrWriteIsLoggedUntilTheBurstIsSpent) {
    namespace iscsi = ostrel::iscsi;
    ASSERT_NE(iscsi_port(), 0) << host->output();
    iscsi::testing::raw_initiator session(iscsi_port());
    auto login = session.login("iqn.2026-12.local.ostrel:a0.t0",
                               {{"InitialR2T", "No"}, {"ImmediateData", "Yes"}, {"FirstBurstLength", "65536"}});
    ASSERT_EQ(login.header.get(iscsi::login_response_fields::status), 0) << "login";
    // Over iSCSI: a write the full disk fails, a read past the end, and a
    // read that succeeds (no line).
    const std::uint8_t write_at_7[] = {0x2a, 0, 0, 0, 0, 7, 0, 0, 1, 0};
    session.send(session.scsi_command(0x10, write_at_7, block, false, true), std::vector<std::uint8_t>(block, 0x5a));
    EXPECT_EQ(session.command_status(0x10), 2) << "CHECK CONDITION";
    const std::uint8_t past_the_end[] = {0x28, 0, 0, 1, 0, 0, 0, 0, 1, 0};  // LBA 65536
    session.send(session.scsi_command(0x11, past_the_end, block, true, false));
    EXPECT_EQ(session.command_status(0x11), 2) << "CHECK CONDITION";
    const std::uint8_t read_at_0[] = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    session.send(session.scsi_command(0x12, read_at_0, block, true, false));
    EXPECT_EQ(session.command_status(0x12), 0);
    // Through ctl: more failed writes than the burst lets through.
    constexpr unsigned ctl_writes = 10;
    for (unsigned i = 0; i < ctl_writes; ++i)
        EXPECT_EQ(ctl({"scsi", "0", "0", write10(100 + i), "--out-hex", std::string(2 * block, '0')}).code, 3);

    const std::string prefix = " warning ostrel-host: adapter 0 target 0: ";
    const std::string medium_error =
        " failed: CHECK CONDITION, sense key 0x3 asc 0x00 ascq 0x00 (MEDIUM ERROR, NO ADDITIONAL SENSE INFORMATION)";
    const std::vector<std::string> expected = {
        "WRITE(10) of 1 blocks at LBA 7" + medium_error,
        "READ(10) of 1 blocks at LBA 65536 failed: CHECK CONDITION, sense key 0x5 asc 0x21 ascq 0x00 (ILLEGAL "
        "REQUEST, LOGICAL BLOCK ADDRESS OUT OF RANGE)",
        "WRITE(10) of 1 blocks at LBA 100" + medium_error,
        "WRITE(10) of 1 blocks at LBA 101" + medium_error,
        "WRITE(10) of 1 blocks at LBA 102" + medium_error,
    };
    ASSERT_EQ(expected.size(), failure_lines_at_once);
    const auto lines = failure_lines();
    ASSERT_EQ(lines.size(), failure_lines_at_once) << e2e::testing::read_file(dir / "host.err");
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto at = lines[i].find(prefix);
        ASSERT_NE(at, std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].substr(at + prefix.size()), expected[i]);
    }
    // Held back from the log, not from the counts.
    e2e::testing::run_result stats = ctl({"--json", "stats", "0", "0"});
    EXPECT_NE(stats.output.find("\"check_condition\":" + std::to_string(2 + ctl_writes)), std::string::npos)
        << stats.output;
}

}  // namespace
}  // namespace ostrel::server::testing
