// ostrel-host as an operator starts it: --version and -h, the misuses that
// exit 2, and a device directory whose socket paths cannot be published.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/child_process.h"

namespace {

using e2e::run_result;
using e2e::spawn_options;

run_result run_host(const e2e::temp_dir& dir, const std::vector<std::string>& arguments) {
    spawn_options options;
    options.stderr_path = dir / "host.err";
    return e2e::run_to_end(OSTREL_HOST_PROGRAM, arguments, options);
}

TEST(HostStart, VersionComesFromTheProjectAndHelpMentionsIt) {
    e2e::temp_dir dir;
    run_result version = run_host(dir, {"--version"});
    EXPECT_EQ(version.code, 0);
    EXPECT_EQ(version.output, std::string("ostrel-host ") + OSTREL_PROJECT_VERSION + "\n");
    EXPECT_EQ(version.errors, "");

    run_result short_help = run_host(dir, {"-h"});
    run_result long_help = run_host(dir, {"--help"});
    EXPECT_EQ(short_help.code, 0);
    EXPECT_EQ(short_help.output, long_help.output);
    EXPECT_NE(long_help.output.find("--version"), std::string::npos) << long_help.output;
}

TEST(HostStart, CommandLineMisusesExit2WithTheUsage) {
    e2e::temp_dir dir;
    const std::string secret_file = dir / "secret";
    struct row {
        const char* what;
        std::vector<std::string> arguments;
        const char* reason;
    } rows[] = {
        {"CHAP user without a secret", {"--iscsi-chap-user", "alice"}, "--iscsi-chap-secret-file"},
        {"secret file without a user", {"--iscsi-chap-secret-file", secret_file}, "needs --iscsi-chap-user"},
        {"secret variable without a user", {"--iscsi-chap-secret-env", "SOME_VARIABLE"}, "needs --iscsi-chap-user"},
        {"unknown option", {"--frobnicate"}, "unknown argument --frobnicate"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::string> arguments{"--device-dir", dir / "dev", "--no-iscsi"};
        arguments.insert(arguments.end(), r.arguments.begin(), r.arguments.end());
        run_result run = run_host(dir, arguments);
        EXPECT_EQ(run.code, 2);
        EXPECT_EQ(run.output, "") << "nothing was started";
        EXPECT_NE(run.errors.find(r.reason), std::string::npos) << run.errors;
        EXPECT_NE(run.errors.find("usage: ostrel-host"), std::string::npos) << run.errors;
    }
}

TEST(HostStart, ADeviceDirectoryTooLongForTheAdaptersSocketsIsRefusedAtOnce) {
    e2e::temp_dir dir;
    // Long enough that DIR/{class}/ROOT#OSTREL#0000 passes the 107 bytes of
    // a socket address, short enough that DIR/control does not.
    std::string device_dir = dir / "dev";
    device_dir += std::string(80 - device_dir.size(), 'd');
    ASSERT_LT(device_dir.size() + std::string("/control").size(), 108u);

    run_result run = run_host(dir, {"--device-dir", device_dir, "--no-iscsi"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.output.find("serving"), std::string::npos) << run.output;
    EXPECT_NE(run.errors.find(device_dir + "/{3d64181a-9697-4e38-908e-2fa01c85e437}/ROOT#OSTREL#0000"),
              std::string::npos)
        << run.errors;
    EXPECT_NE(run.errors.find("more than the 107"), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find(" error ostrel-host: "), std::string::npos) << "logged as an error: " << run.errors;
}

}  // namespace
