// The host's log of iSCSI sessions as an operator reads it: a login and its
// logout, a CHAP failure, each with the initiator's name and address, and
// the CHAP secret in no output at all. Driven by libiscsi-bin's iscsi-inq.
//
// Disabled until the session makes its two calls of iscsi/session_events.h
// (login_reporter in its login phase, report_logout on a Logout Request):
// without them no session line is written.
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "tests/e2e/child_process.h"

namespace ostrel::server::testing {

namespace e2e = ostrel::e2e::testing;

namespace {

const std::string iscsi_inq = "/usr/bin/iscsi-inq";
const std::string secret = "s3cret-horse-battery";
const std::string target = "iqn.2026-12.local.ostrel:a0.t0";

TEST(IscsiLog, LoginsLogoutsAndChapFailuresAreLoggedWithoutTheSecret) {
    if (access(iscsi_inq.c_str(), X_OK) != 0) GTEST_SKIP() << iscsi_inq << " is missing (apt-get install libiscsi-bin)";
    e2e::temp_dir dir;
    std::ofstream(dir / "secret") << secret << "\n";
    ASSERT_EQ(::chmod((dir / "secret").c_str(), 0600), 0);  // a secret file others can read is refused
    e2e::spawn_options host_options;
    host_options.stderr_path = dir / "host.err";
    e2e::child_process host(OSTREL_HOST_PROGRAM,
                            {"--device-dir", dir / "dev", "--iscsi", "127.0.0.1:0", "--iscsi-chap-user", "alice",
                             "--iscsi-chap-secret-file", dir / "secret"},
                            host_options);
    ASSERT_TRUE(host.wait_for_output("ostrel-host: serving")) << e2e::read_file(dir / "host.err");
    const std::string marker = "ostrel-host: iSCSI on ";
    const auto at = host.output().find(marker) + marker.size();
    const std::string portal = host.output().substr(at, host.output().find('\n', at) - at);
    e2e::spawn_options kelvad_options;
    kelvad_options.environment = {{"OSTREL_DEVICE_DIR", dir / "dev"}};
    e2e::child_process kelvad(KELVAD_PROGRAM, {dir / "disk.img"}, kelvad_options);
    ASSERT_TRUE(host.wait_for_output(target + " on ")) << host.output();

    e2e::spawn_options quiet;
    quiet.capture_stderr = true;
    e2e::run_result good =
        e2e::run_to_end(iscsi_inq, {"iscsi://alice%" + secret + "@" + portal + "/" + target + "/0"}, quiet);
    EXPECT_EQ(good.code, 0) << good.output;
    e2e::run_result bad = e2e::run_to_end(iscsi_inq, {"iscsi://alice%wrong-secret@" + portal + "/" + target + "/0"}, quiet);
    EXPECT_NE(bad.code, 0) << bad.output;

    const std::string from = " from 127.0.0.1:";
    EXPECT_TRUE(host.wait_for_output("notice ostrel-host: iSCSI login: initiator iqn.")) << host.output();
    EXPECT_TRUE(host.wait_for_output("notice ostrel-host: iSCSI logout: initiator iqn.")) << host.output();
    const std::string errors_before_stop = e2e::read_file(dir / "host.err");
    kelvad.signal(SIGINT);
    EXPECT_EQ(kelvad.wait_exit(), 0);
    host.signal(SIGTERM);
    EXPECT_EQ(host.wait_exit(), 0);

    const std::string log = host.output() + e2e::read_file(dir / "host.err");
    for (const char* event : {"iSCSI login: ", "iSCSI logout: "}) {
        const auto line = log.find(event);
        ASSERT_NE(line, std::string::npos) << event << log;
        const std::string text = log.substr(line, log.find('\n', line) - line);
        EXPECT_NE(text.find(from), std::string::npos) << text;
        EXPECT_NE(text.find(", target " + target), std::string::npos) << text;
    }
    EXPECT_NE(errors_before_stop.find("warning ostrel-host: iSCSI CHAP authentication failed: initiator iqn."),
              std::string::npos)
        << errors_before_stop;
    EXPECT_NE(errors_before_stop.find("(CHAP name \"alice\")"), std::string::npos) << errors_before_stop;
    EXPECT_EQ(log.find(secret), std::string::npos) << "the secret is never logged";
    EXPECT_EQ(log.find("wrong-secret"), std::string::npos) << "nor what a failed initiator offered";
}

}  // namespace

}  // namespace ostrel::server::testing
