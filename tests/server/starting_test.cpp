// ostrel-host as an operator starts it: --version and -h, the misuses that
// exit 2, and a device directory whose socket paths cannot be published.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <cstring>

#include "tests/e2e/child_process.h"
#include "tests/e2e/raw_ring_client.h"

namespace ostrel::server::testing {

namespace e2e = ostrel::e2e::testing;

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

// A service manager's notification socket, as systemd gives one to a
// Type=notify service.
class notify_socket {
public:
    explicit notify_socket(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~notify_socket() { close(fd_); }
    bool bound() const { return bound_; }
    // The next message, or "" when none came within the suite's hang limit.
    std::string next() {
        pollfd watched{fd_, POLLIN, 0};
        if (poll(&watched, 1, static_cast<int>(std::chrono::milliseconds(e2e::hang_limit).count())) <= 0) return "";
        char message[4096];
        ssize_t got = recv(fd_, message, sizeof message, 0);
        return got > 0 ? std::string(message, static_cast<std::size_t>(got)) : "";
    }

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST(HostStart, TellsTheServiceManagerItIsReadyOnceTheAdaptersArePublished) {
    e2e::temp_dir dir;
    notify_socket manager(dir / "notify");
    ASSERT_TRUE(manager.bound());
    const std::string device_dir = dir / "dev";
    spawn_options options;
    options.environment = {{"NOTIFY_SOCKET", dir / "notify"}};
    options.stderr_path = dir / "host.err";
    e2e::child_process host(OSTREL_HOST_PROGRAM, {"--device-dir", device_dir, "--no-iscsi", "--adapters", "2"}, options);

    const std::string ready = manager.next();
    EXPECT_NE(ready.find("READY=1"), std::string::npos) << ready;
    EXPECT_NE(ready.find("STATUS=serving 2 adapters in " + device_dir), std::string::npos) << ready;
    // By then kelvad can find both adapters.
    const std::string folder = device_dir + "/{3d64181a-9697-4e38-908e-2fa01c85e437}/";
    EXPECT_TRUE(std::filesystem::exists(folder + "ROOT#OSTREL#0000"));
    EXPECT_TRUE(std::filesystem::exists(folder + "ROOT#OSTREL#0001"));

    host.signal(SIGTERM);
    EXPECT_NE(manager.next().find("STOPPING=1"), std::string::npos);
    EXPECT_EQ(host.wait_exit(), 0) << e2e::read_file(dir / "host.err");

    // Every line it wrote has its time stamp and level.
    const std::regex line_form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z (notice|info|warning|error) ostrel-host: .+)");
    std::istringstream lines(host.output());
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) EXPECT_TRUE(std::regex_match(line, line_form)) << line;
    EXPECT_GE(count, 3) << host.output();
}

TEST(HostStart, WritesTheJournalsPrioritiesWhenItsStreamIsTheJournal) {
    e2e::temp_dir dir;
    // JOURNAL_STREAM names the stream's device and inode, as systemd sets
    // it for a service whose output goes to the journal: here the pipe the
    // test reads.
    const std::string script = "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1); exec \"$0\" \"$@\"";
    spawn_options options;
    options.stderr_path = dir / "host.err";
    e2e::child_process host("/bin/sh", {"-c", script, OSTREL_HOST_PROGRAM, "--device-dir", dir / "dev", "--no-iscsi"},
                            options);
    ASSERT_TRUE(host.wait_for_output("ostrel-host: serving")) << e2e::read_file(dir / "host.err");
    host.signal(SIGINT);
    EXPECT_EQ(host.wait_exit(), 0);
    EXPECT_EQ(host.output().rfind("<5>ostrel-host: serving 1 adapter in " + dir / "dev" + "\n", 0), 0u) << host.output();
    EXPECT_NE(host.output().find("<5>ostrel-host: stopped\n"), std::string::npos) << host.output();
}

}  // namespace

namespace {

// Whoever can write into the device directory could put a socket of their
// own where kelvad looks for the host's.
TEST(HostStart, ADeviceDirectoryOthersMayWriteIsRefused) {
    struct row {
        const char* what;
        mode_t mode;
        bool served;
    } rows[] = {
        {"private", 0700, true},
        {"others may read and enter", 0755, true},
        {"group may write", 0775, false},
        {"anyone may write", 0777, false},
        {"anyone may write, sticky", 01777, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        e2e::temp_dir dir;
        const std::string device_dir = dir / "dev";
        ASSERT_EQ(mkdir(device_dir.c_str(), 0700), 0);
        ASSERT_EQ(chmod(device_dir.c_str(), r.mode), 0);
        spawn_options options;
        options.stderr_path = dir / "host.err";
        e2e::child_process host(OSTREL_HOST_PROGRAM, {"--device-dir", device_dir, "--no-iscsi"}, options);
        if (r.served) {
            EXPECT_TRUE(host.wait_for_output("ostrel-host: serving")) << e2e::read_file(dir / "host.err");
            host.signal(SIGINT);
            EXPECT_EQ(host.wait_exit(), 0);
            continue;
        }
        if (host.wait_for_output("ostrel-host: serving")) {
            ADD_FAILURE() << "served from a device directory of mode " << std::oct << r.mode;
            host.signal(SIGINT);
        }
        EXPECT_EQ(host.wait_exit(), 1);
        const std::string errors = e2e::read_file(dir / "host.err");
        EXPECT_NE(errors.find(device_dir + " may be written by other users"), std::string::npos) << errors;
        EXPECT_FALSE(std::filesystem::exists(device_dir + "/control")) << "nothing was published";
    }
}

// A portal beyond loopback without CHAP is refused unless the operator
// allows unauthenticated logins, and then not silently.
TEST(HostStart, AnIscsiPortalBeyondLoopbackWithoutChapIsRefusedUnlessAllowedAndThenWarnedAbout) {
    struct row {
        const char* portal;
        bool allowed;  // --iscsi-allow-unauthenticated
        bool starts;
        bool warned;
    } rows[] = {{"127.0.0.1:0", false, true, false}, {"127.0.0.2:0", false, true, false},
                {"[::1]:0", false, true, false},     {"0.0.0.0:0", true, true, true},
                {"0.0.0.0:0", false, false, false}};
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.portal) + (r.allowed ? " allowed" : ""));
        e2e::temp_dir dir;
        spawn_options options;
        options.stderr_path = dir / "host.err";
        std::vector<std::string> arguments{"--device-dir", dir / "dev", "--iscsi", r.portal};
        if (r.allowed) arguments.push_back("--iscsi-allow-unauthenticated");
        e2e::child_process host(OSTREL_HOST_PROGRAM, arguments, options);
        if (!r.starts) {
            EXPECT_NE(host.wait_exit(), 0);
            const std::string errors = e2e::read_file(dir / "host.err");
            EXPECT_NE(errors.find("--iscsi-allow-unauthenticated"), std::string::npos) << errors;
            EXPECT_FALSE(std::filesystem::exists(dir / "dev/control")) << "nothing was published";
            continue;
        }
        if (!host.wait_for_output("ostrel-host: serving")) {
            // [::1] is missing where IPv6 is off; nothing to judge then.
            const std::string errors = e2e::read_file(dir / "host.err");
            if (std::string(r.portal) == "[::1]:0" && errors.find("iSCSI listen") != std::string::npos) continue;
            ADD_FAILURE() << errors;
            continue;
        }
        host.signal(SIGINT);
        EXPECT_EQ(host.wait_exit(), 0);
        const std::string errors = e2e::read_file(dir / "host.err");
        EXPECT_EQ(errors.find("without CHAP") != std::string::npos, r.warned) << errors;
    }
}

}  // namespace

namespace {


// Peers that connect to a device socket and send nothing, until the host has
// no descriptor left for them: those peers go unserved, and the host lives
// on to serve the next program once they have gone.
TEST(HostStart, PeersThatExhaustItsDescriptorsEndOnlyThemselves) {
#if OSTREL_HOST_HAS_UBSAN
    // UBSan's check of a dynamic type probes memory through a pipe, which
    // fails with no descriptor left, and then takes every thrown exception
    // for an object of the wrong type: it cannot run out of descriptors.
    GTEST_SKIP() << "the host is built with UndefinedBehaviorSanitizer (the ThreadSanitizer run has this test)";
#endif
    e2e::temp_dir dir;
    const std::string device_dir = dir / "dev";
    spawn_options options;
    options.stderr_path = dir / "host.err";
    // UBSan's check of a dynamic type probes memory through a pipe, which
    // fails with no descriptor left and is then taken for a wrong type; in
    // sanitized builds that check is off for this host (a no-op otherwise).
    std::ofstream(dir / "ubsan.supp") << "vptr_check:*\n";
    const char* ubsan = std::getenv("UBSAN_OPTIONS");
    options.environment = {{"UBSAN_OPTIONS", (ubsan ? std::string(ubsan) + ":" : std::string()) +
                                                 "suppressions=" + std::string(dir / "ubsan.supp")}};
    e2e::child_process host("/bin/sh",
                            {"-c", "ulimit -n 100 && exec \"$0\" --device-dir \"$1\" --no-iscsi", OSTREL_HOST_PROGRAM,
                             device_dir},
                            options);
    ASSERT_TRUE(host.wait_for_output("ostrel-host: serving")) << e2e::read_file(dir / "host.err");

    const std::string device = device_dir + "/{3d64181a-9697-4e38-908e-2fa01c85e437}/ROOT#OSTREL#0000";
    std::vector<int> silent;
    for (int i = 0; i < 120; ++i)
        if (int fd = e2e::connect_unix(device); fd >= 0) silent.push_back(fd);
    // Long enough for the host to have accepted (or failed to serve) them all.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(host.running()) << e2e::read_file(dir / "host.err");
    for (int fd : silent) close(fd);

    // A program that comes now is served.
    spawn_options kelvad_options;
    kelvad_options.environment = {{"OSTREL_DEVICE_DIR", device_dir}, {"XDG_DATA_HOME", dir / "data"}};
    e2e::child_process kelvad(KELVAD_PROGRAM, {dir / "disk.img"}, kelvad_options);
    bool attached = false;
    for (auto until = std::chrono::steady_clock::now() + e2e::hang_limit;
         !attached && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
        run_result list = run_host(dir, {"--device-dir", device_dir, "ctl", "list"});
        attached = list.code == 0 && list.output.find("target 0") != std::string::npos;
    }
    EXPECT_TRUE(attached) << e2e::read_file(dir / "host.err");
    EXPECT_TRUE(host.running());
    kelvad.signal(SIGINT);
    EXPECT_EQ(kelvad.wait_exit(), 0) << kelvad.output();
    host.signal(SIGINT);
    EXPECT_EQ(host.wait_exit(), 0) << e2e::read_file(dir / "host.err");
}

}  // namespace

}  // namespace ostrel::server::testing
