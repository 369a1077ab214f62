// ostrel-host as a process: serving kelvad, operator control with
// `ostrel-host ctl`, the usage exit code, and its orderly stop.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "tests/e2e/child_process.h"
#include "tests/e2e/served_host.h"

namespace ostrel::e2e::testing {
namespace {

const std::string kelvad_banner = "kelvad version 3.7.0.0\n\n";
const std::string class_folder = "{3d64181a-9697-4e38-908e-2fa01c85e437}";
const std::string disk_line =
    "  target 0 lun 0 type 0x00 vendor \"Talvenix\" product \"Virtual Disk\" revision \"3700\" size 268435456 block "
    "4096\n";

// The first line of an adapter that kelvad serves: its pid is the program's.
std::string adapter_line(unsigned adapter, const child_process& kelvad) {
    return "adapter " + std::to_string(adapter) + " pid " + std::to_string(kelvad.pid()) + "\n";
}

std::vector<std::string> entries_of(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    return names;
}

class host_program : public ::testing::Test {
protected:
    temp_dir dir;
    const std::string device_dir = dir / "dev";
    std::unique_ptr<child_process> host;

    // Without the iSCSI front end: these tests are not about it, and its
    // fixed port would make hosts of tests run at once collide.
    void start_host(std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments{"--device-dir", device_dir, "--no-iscsi"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        spawn_options options;
        options.stderr_path = dir / "host.err";
        host = std::make_unique<child_process>(OSTREL_HOST_PROGRAM, arguments, options);
        ASSERT_TRUE(host->wait_for_output("ostrel-host: serving")) << read_file(dir / "host.err");
    }

    run_result ctl(std::vector<std::string> arguments, spawn_options options = {},
                   const std::string& program = OSTREL_HOST_PROGRAM) {
        arguments.insert(arguments.begin(), {"--device-dir", device_dir, "ctl"});
        options.stderr_path = dir / "ctl.err";
        return run_to_end(program, arguments, options);
    }

    std::unique_ptr<child_process> start_kelvad(const std::string& image) {
        spawn_options options;
        options.environment = {{"OSTREL_DEVICE_DIR", device_dir}};
        auto kelvad = std::make_unique<child_process>(KELVAD_PROGRAM, std::vector<std::string>{image}, options);
        EXPECT_TRUE(kelvad->wait_for_output(kelvad_banner));
        return kelvad;
    }

    // Asks the host until its list shows `expected`; each ask is a whole
    // round trip, so this waits on the host's own view of its disks.
    bool list_becomes(const std::string& expected) {
        const auto deadline = std::chrono::steady_clock::now() + hang_limit;
        while (std::chrono::steady_clock::now() < deadline)
            if (ctl({"list"}).output == expected) return true;
        return false;
    }
};

TEST_F(host_program, AnOperatorSeesTheDiskSendsCommandsAndManagesAdapters) {
    start_host();
    EXPECT_EQ(ctl({"list"}).output, "adapter 0\n");
    auto kelvad = start_kelvad(dir / "disk.img");
    ASSERT_TRUE(list_becomes(adapter_line(0, *kelvad) + disk_line)) << ctl({"list"}).output;

    // INQUIRY, 36 bytes: the vendor "Talvenix" at byte 8.
    run_result inquiry = ctl({"scsi", "0", "0", "120000002400", "--in", "36"});
    EXPECT_EQ(inquiry.code, 0) << inquiry.errors;
    const std::string good = "srb_status 0x01 SRB_STATUS_SUCCESS\nscsi_status 0x00 GOOD\nresidual 0\n";
    EXPECT_EQ(inquiry.output.rfind(good + "data 00", 0), 0u) << inquiry.output;
    EXPECT_EQ(inquiry.output.size(), (good + "data \n").size() + 72);
    EXPECT_NE(inquiry.output.find("54616c76656e6978"), std::string::npos) << inquiry.output;

    // WRITE(10) of one block at LBA 7, then the same bytes in the image.
    std::vector<std::uint8_t> block(block_size);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 31);
    static const char digits[] = "0123456789abcdef";
    std::string block_hex;
    for (std::uint8_t byte : block) block_hex += {digits[byte >> 4], digits[byte & 0xF]};
    run_result write = ctl({"scsi", "0", "0", "2a000000000700000100", "--out-hex", block_hex});
    EXPECT_EQ(write.output, good) << "no data line: nothing came in. " << write.errors;
    EXPECT_EQ(read_file_range(dir / "disk.img", 7 * block_size, block_size), block);

    // An operation code the disk does not know: CHECK CONDITION, ILLEGAL REQUEST.
    run_result unknown = ctl({"scsi", "0", "0", "ff0000000000"});
    EXPECT_EQ(unknown.code, 3) << "CHECK CONDITION has its own exit code";
    EXPECT_NE(unknown.output.find("scsi_status 0x02 CHECK CONDITION\nsense 70000500"), std::string::npos)
        << unknown.output;

    run_result added = ctl({"add"});
    EXPECT_EQ(added.output, "adapter 1 added\n");
    EXPECT_EQ(ctl({"list"}).output, adapter_line(0, *kelvad) + disk_line + "adapter 1\n");
    EXPECT_EQ(entries_of(device_dir + "/" + class_folder).size(), 2u) << "both interfaces are published";
    EXPECT_EQ(ctl({"remove", "1"}).output, "adapter 1 removed\n");
    run_result again = ctl({"remove", "1"});
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.errors, "no adapter 1\n");

    EXPECT_EQ(ctl({"shutdown", "0"}).output, "srb_status 0x01 SRB_STATUS_SUCCESS\n");
    EXPECT_EQ(kelvad->wait_exit(), 0) << "SHUTDOWN lets kelvad go in order";
    EXPECT_EQ(kelvad->output().substr(0, kelvad_banner.size()), kelvad_banner);

    host->signal(SIGTERM);
    EXPECT_EQ(host->wait_exit(), 0) << read_file(dir / "host.err");
    EXPECT_EQ(host->output().substr(host->output().size() - 21), "ostrel-host: stopped\n");
    EXPECT_EQ(entries_of(device_dir), std::vector<std::string>{class_folder}) << "the control socket is gone";
    EXPECT_TRUE(entries_of(device_dir + "/" + class_folder).empty()) << "the interfaces are withdrawn";
}

TEST_F(host_program, CtrlCStopsTheHostInOrderAndKelvadWithIt) {
    start_host({"--adapters", "2"});
    EXPECT_EQ(ctl({"list"}).output, "adapter 0\nadapter 1\n");
    auto kelvad = start_kelvad(dir / "disk.img");
    ASSERT_TRUE(list_becomes(adapter_line(0, *kelvad) + disk_line + "adapter 1\n"));

    host->signal(SIGINT);
    EXPECT_EQ(kelvad->wait_exit(), 0) << kelvad->output();
    EXPECT_EQ(host->wait_exit(), 0) << read_file(dir / "host.err");
    EXPECT_EQ(read_file(dir / "host.err"), "") << "the unload found no leak";
}

TEST_F(host_program, BadArgumentsGiveTheUsageAndExitCode2) {
    const std::vector<std::vector<std::string>> control_rows = {
        {},
        {"frobnicate"},
        {"list", "extra"},
        {"scsi", "0"},
        {"scsi", "0", "0", "12z4"},
        {"scsi", "0", "0", "123"},
        {"scsi", "0", "0", "12", "--in", "many"},
        {"scsi", "0", "0", "12", "--in", "99999999999"},
        {"scsi", "0", "0", "12", "--out-hex"},
        {"scsi", "0", "200", "12"},
        {"shutdown"},
        {"remove", "first"},
    };
    for (const auto& row : control_rows) {
        run_result run = ctl(row);
        EXPECT_EQ(run.code, 2) << ::testing::PrintToString(row);
        EXPECT_EQ(run.output, "");
        EXPECT_NE(run.errors.find("usage: ostrel-host"), std::string::npos) << run.errors;
    }
    const std::vector<std::vector<std::string>> host_rows = {
        {"--adapters", "0"}, {"--adapters"}, {"--device-dir", "relative/dir"},
        {"--admit-user", "no-such-user-of-this-test"}, {"--no-such-option"},
    };
    for (const auto& row : host_rows) {
        spawn_options options;
        options.stderr_path = dir / "host.err";
        run_result run = run_to_end(OSTREL_HOST_PROGRAM, row, options);
        EXPECT_EQ(run.code, 2) << ::testing::PrintToString(row);
        EXPECT_NE(run.errors.find("usage: ostrel-host"), std::string::npos) << run.errors;
    }
    run_result help = run_to_end(OSTREL_HOST_PROGRAM, {"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.output.find("ostrel-host ctl scsi ADAPTER TARGET CDB-HEX"), std::string::npos);
}

TEST_F(host_program, CtlWithoutAHostFails) {
    run_result run = ctl({"list"});
    EXPECT_EQ(run.code, 1);
    EXPECT_NE(run.errors.find("no host at " + device_dir + "/control"), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find("hint: ctl looked for the host's control socket in " + device_dir), std::string::npos)
        << run.errors;
    EXPECT_NE(run.errors.find("systemctl start ostrel-host"), std::string::npos) << run.errors;
}

TEST_F(host_program, StaleSocketsOfADeadHostAreClearedAtStart) {
    const std::string folder = device_dir + "/" + class_folder;
    std::filesystem::create_directories(folder);
    // A socket bound and closed, as a host that died leaves it.
    int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = folder + "/ROOT#OSTREL#0009";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(stale);

    start_host();
    EXPECT_EQ(entries_of(folder), std::vector<std::string>{"ROOT#OSTREL#0000"});
}

TEST_F(host_program, OnlyRootAndAdmittedUsersMayUseCtl) {
    auto account = unprivileged_account();
    if (!account || geteuid() != 0) GTEST_SKIP() << "needs root and an unprivileged account";
    struct row {
        const char* name;
        std::vector<std::string> host_options;
        int code;
    } rows[] = {
        {"not admitted", {}, 1},
        {"admitted", {"--admit-user", std::to_string(account->first)}, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        start_host(r.host_options);
        spawn_options as_nobody;
        as_nobody.user = account->first;
        as_nobody.group = account->second;
        run_result run = ctl({"list"}, as_nobody, runnable_copy(dir, OSTREL_HOST_PROGRAM));
        ASSERT_LT(run.code, 126) << "the unprivileged account could not start ostrel-host";
        EXPECT_EQ(run.code, r.code) << run.errors;
        host->signal(SIGTERM);
        EXPECT_EQ(host->wait_exit(), 0);
    }
}

}  // namespace
}  // namespace ostrel::e2e::testing
