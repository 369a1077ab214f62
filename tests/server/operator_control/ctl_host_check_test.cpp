// ctl asks only a host it may trust: one run by root, or by the owner of the
// device directory when nobody else may replace that directory. Anyone else
// serving the control socket (it could be there only because a directory let
// them put it there) is refused before it is sent the command, so that its
// answer is never printed.
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "tests/e2e/child_process.h"

namespace ostrel::server::testing {
namespace {

const std::string forged_answer = "forged: adapter 9 pid 1\n";

// Listens at `socket_path` as `account` (root when none), after making
// `make_directory` as that account when one is named; answers every request
// with a forged list.
class impostor {
public:
    impostor(const std::string& socket_path, std::optional<std::pair<uid_t, gid_t>> account,
             const std::string& make_directory) {
        // Everything the child needs, made before the fork: it calls only
        // the system after it.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
        const std::string answer = "0\n" + forged_answer;
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            if (account && (setgroups(0, nullptr) != 0 || setgid(account->second) != 0 || setuid(account->first) != 0))
                _exit(1);
            if (!make_directory.empty() && mkdir(make_directory.c_str(), 0755) != 0) _exit(1);
            const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
            if (listener < 0 || bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                listen(listener, 8) != 0)
                _exit(1);
            [[maybe_unused]] ssize_t said = write(ready[1], "r", 1);
            for (;;) {
                const int client = accept(listener, nullptr, nullptr);
                if (client < 0) continue;
                // The request ends in two zero bytes (or one, alone).
                char bytes[4096];
                char last = 1, before = 1;
                ssize_t got;
                while ((got = read(client, bytes, sizeof bytes)) > 0) {
                    before = got > 1 ? bytes[got - 2] : last;
                    last = bytes[got - 1];
                    if (last == 0 && before == 0) break;
                }
                [[maybe_unused]] ssize_t sent = write(client, answer.data(), answer.size());
                close(client);
            }
        }
        close(ready[1]);
        char byte = 0;
        listening_ = pid_ > 0 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
    }
    ~impostor() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    impostor(const impostor&) = delete;
    impostor& operator=(const impostor&) = delete;

    bool listening() const { return listening_; }

private:
    pid_t pid_ = -1;
    bool listening_ = false;
};

TEST(CtlHostCheck, OnlyAHostRunByRootOrByTheDirectorysOwnerIsAsked) {
    auto account = e2e::testing::unprivileged_account();
    if (!account || geteuid() != 0) GTEST_SKIP() << "needs root and an unprivileged account";
    struct row {
        const char* what;
        bool as_account;          // else root serves the socket
        mode_t parent_mode;       // of the directory that holds the device directory
        bool account_makes_it;    // the device directory is made by the account (else by root)
        bool owned_by_account;    // made by root, then given to the account
        bool trusted;
    } rows[] = {
        {"another user's socket in root's directory that it may write", true, 0777, false, false, false},
        {"another user's own directory, put where it may replace root's", true, 0777, true, false, false},
        {"root's host, in the same directory", false, 0777, false, false, true},
        {"the owner's host, in a directory nobody else may replace", true, 0755, false, true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        e2e::testing::temp_dir dir;
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        const std::string parent = dir / "parent";
        const std::string device_dir = parent + "/dev";
        ASSERT_EQ(mkdir(parent.c_str(), 0755), 0);
        ASSERT_EQ(chmod(parent.c_str(), r.parent_mode), 0);
        if (!r.account_makes_it) {
            ASSERT_EQ(mkdir(device_dir.c_str(), 0777), 0);
            ASSERT_EQ(chmod(device_dir.c_str(), 0777), 0);  // anyone may put a socket there
            if (r.owned_by_account) {
                ASSERT_EQ(chown(device_dir.c_str(), account->first, account->second), 0);
                ASSERT_EQ(chmod(device_dir.c_str(), 0755), 0);
            }
        }
        impostor server(device_dir + "/control",
                        r.as_account ? std::optional<std::pair<uid_t, gid_t>>(*account) : std::nullopt,
                        r.account_makes_it ? device_dir : "");
        ASSERT_TRUE(server.listening());

        e2e::testing::spawn_options options;
        options.stderr_path = dir / "ctl.err";
        e2e::testing::run_result run = e2e::testing::run_to_end(OSTREL_HOST_PROGRAM, {"--device-dir", device_dir, "ctl", "list"}, options);
        const std::string errors = e2e::testing::read_file(dir / "ctl.err");
        if (r.trusted) {
            EXPECT_EQ(run.code, 0) << errors;
            EXPECT_EQ(run.output, forged_answer);
        } else {
            EXPECT_EQ(run.code, 1);
            EXPECT_EQ(run.output.find("forged"), std::string::npos) << run.output;
            EXPECT_NE(errors.find("refused the host at " + device_dir + "/control: it runs as uid " +
                                  std::to_string(account->first)),
                      std::string::npos)
                << errors;
        }
    }
}

}  // namespace
}  // namespace ostrel::server::testing
