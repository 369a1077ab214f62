// ctl's socket against clients that do not play along: a silent one, one
// that sends half its request, one that never reads its answer and one that
// trickles its request hold up no other operator; silent ones beyond the
// bound give way to the operator, others make it told that ctl is busy; and
// a command that waits for a hung disk holds up no list or stats.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/server/operator_control/ctl_fixture.h"

namespace ostrel::server::testing {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

class control_peer {
public:
    explicit control_peer(const std::string& device_dir) {
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const std::string path = device_dir + "/control";
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~control_peer() { close(fd_); }
    control_peer(const control_peer&) = delete;
    control_peer& operator=(const control_peer&) = delete;

    bool connected() const { return connected_; }
    bool send_text(const std::string& bytes) {
        return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // The host has closed its end (whatever it answered before).
    bool ended() {
        pollfd watched{fd_, POLLIN, 0};
        if (poll(&watched, 1, 0) <= 0) return false;
        char bytes[4096];
        ssize_t got;
        while ((got = recv(fd_, bytes, sizeof bytes, MSG_DONTWAIT)) > 0) {
        }
        return got == 0 || (errno != EAGAIN && errno != EINTR);
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// The arguments as the ctl client sends them: each ended by a zero byte,
// then an empty one.
std::string request_of(const std::vector<std::string>& arguments) {
    std::string bytes;
    for (const auto& argument : arguments) bytes += argument + '\0';
    return bytes + '\0';
}

// A read of 512 blocks: its answer, 2 MiB in hex, is far more than a
// socket holds for a client that does not read.
const std::string large_answer_request = request_of({"scsi", "0", "0", "28000000000000020000", "--in", "2097152"});

TEST_F(served_disk, ASlowOrSilentCtlClientHoldsUpNoOtherOperator) {
    struct row {
        const char* what;
        std::string sent;
        bool still_served_after;  // the host is still waiting for it when the other operator is answered
    } rows[] = {
        {"silent", "", true},
        {"half a request", "list", true},
        {"never reads its answer", large_answer_request, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        control_peer slow(device_dir);
        ASSERT_TRUE(slow.connected());
        ASSERT_TRUE(slow.send_text(r.sent));
        e2e::testing::run_result list = ctl({"list"});
        EXPECT_EQ(list.code, 0) << list.errors;
        EXPECT_NE(list.output.find("target 0"), std::string::npos) << list.output;
        if (r.still_served_after) EXPECT_FALSE(slow.ended()) << "the host let it go before it served the other";
    }
}

// Each byte comes well within any wait for one, but the request as a whole
// does not come within its time limit.
TEST_F(served_disk, ACtlClientThatTricklesItsRequestIsLetGo) {
    control_peer trickling(device_dir);
    ASSERT_TRUE(trickling.connected());
    bool ended = false;
    for (auto until = clock_type::now() + e2e::testing::hang_limit; !ended && clock_type::now() < until;) {
        trickling.send_text("x");
        std::this_thread::sleep_for(250ms);
        ended = trickling.ended();
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(ctl({"list"}).code, 0);
}

// More clients than ctl serves at once (8), each with half a request sent:
// the one after them is told at once that ctl is busy, and served once they
// have gone. (A client that has sent nothing gives way instead: below.)
TEST_F(served_disk, CtlClientsBeyondTheBoundAreToldCtlIsBusyAndServedOnceOthersGo) {
    constexpr int more_than_served_at_once = 16;
    std::vector<std::unique_ptr<control_peer>> silent;
    for (int i = 0; i < more_than_served_at_once; ++i) {
        silent.push_back(std::make_unique<control_peer>(device_dir));
        ASSERT_TRUE(silent.back()->connected());
        ASSERT_TRUE(silent.back()->send_text("list"));
    }
    e2e::testing::run_result busy = ctl({"list"});
    EXPECT_EQ(busy.code, 1);
    EXPECT_NE(busy.errors.find("ctl is busy"), std::string::npos) << busy.errors;
    silent.clear();
    e2e::testing::run_result served;
    for (auto until = clock_type::now() + e2e::testing::hang_limit; clock_type::now() < until;) {
        served = ctl({"list"});
        if (served.code == 0) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(served.code, 0) << served.errors;
}

// Peers that connect and send nothing, more than ctl serves at once, and
// each one let go back at once: every operator command is still answered,
// and the place it took was a silent peer's.
TEST_F(served_disk, SilentCtlClientsGiveWayToAnOperator) {
    constexpr int more_than_served_at_once = 16;
    constexpr int operator_attempts = 6;
    std::vector<std::unique_ptr<control_peer>> silent;
    auto fill = [&] {
        for (auto& peer : silent)
            if (peer->ended()) peer = std::make_unique<control_peer>(device_dir);
        while (silent.size() < more_than_served_at_once) silent.push_back(std::make_unique<control_peer>(device_dir));
    };
    for (int attempt = 0; attempt < operator_attempts; ++attempt) {
        SCOPED_TRACE(attempt);
        fill();
        for (auto& peer : silent) ASSERT_TRUE(peer->connected());
        e2e::testing::run_result list = ctl({"list"});
        EXPECT_EQ(list.code, 0) << list.errors;
        EXPECT_NE(list.output.find("target 0"), std::string::npos) << list.output;
    }
    // Those let go were told nothing: their sockets just ended.
    std::size_t ended = 0;
    for (auto& peer : silent) ended += peer->ended() ? 1 : 0;
    EXPECT_GE(ended, 1u);
}

// A disk that never answers (its kelvad stopped): while a ctl scsi waits
// for it, list and stats are answered, before that command ends.
TEST_F(served_disk, ListAndStatsAnswerWhileAScsiCommandWaitsForAHungDisk) {
    ASSERT_EQ(ctl({"scsi", "0", "0", "000000000000"}).code, 0);  // a counted command: stats has a row
    kelvad->signal(SIGSTOP);
    e2e::testing::spawn_options quiet;
    quiet.stderr_path = dir / "waiting.err";
    e2e::testing::child_process waiting(OSTREL_HOST_PROGRAM,
                               {"--device-dir", device_dir, "ctl", "scsi", "0", "0", "28000000000000000100", "--in",
                                "4096"},
                               quiet);
    // The host says so before it sends the CDB: from here it waits for the disk.
    ASSERT_TRUE(host->wait_for_output("ctl: CDB 28000000000000000100 sent to adapter 0 target 0"))
        << host->output();
    struct row {
        std::vector<std::string> command;
        const char* shows;
    } rows[] = {
        {{"list"}, "target 0"},
        {{"stats"}, "adapter 0 target 0"},
        {{"stats", "0", "0"}, "adapter 0 target 0"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.command.front());
        e2e::testing::run_result run = ctl(r.command);
        EXPECT_EQ(run.code, 0) << run.errors;
        EXPECT_NE(run.output.find(r.shows), std::string::npos) << run.output;
        EXPECT_TRUE(waiting.running()) << "answered only once the command to the hung disk had ended";
    }
    kelvad->signal(SIGCONT);
    EXPECT_EQ(waiting.wait_exit(), 0) << e2e::testing::read_file(dir / "waiting.err");
}

// The control socket lets in only the admitted: another user is told so,
// not sent looking for a host that is there.
TEST_F(served_disk, AUserTheHostDoesNotAdmitIsToldSo) {
    auto account = e2e::testing::unprivileged_account();
    if (!account || geteuid() != 0) GTEST_SKIP() << "needs root and an unprivileged account";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    e2e::testing::spawn_options as_account;
    as_account.user = account->first;
    as_account.group = account->second;
    as_account.stderr_path = dir / "refused.err";
    e2e::testing::run_result run = e2e::testing::run_to_end(e2e::testing::runnable_copy(dir, OSTREL_HOST_PROGRAM),
                                          {"--device-dir", device_dir, "ctl", "list"}, as_account);
    ASSERT_LT(run.code, 126) << "the account could not start ostrel-host";
    EXPECT_EQ(run.code, 1);
    const std::string errors = e2e::testing::read_file(dir / "refused.err");
    EXPECT_NE(errors.find("not admitted"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("cannot reach the host"), std::string::npos) << errors;
}

}  // namespace
}  // namespace ostrel::server::testing
