// The iSCSI front end's session log: what a login reports (once, with the
// initiator's name and the CHAP name, never the secret), and the lines the
// host writes for logins, failures and logouts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "iscsi/login.h"
#include "iscsi/session_events.h"
#include "server/iscsi_front_end/iscsi_session_log.h"

namespace ostrel::server::testing {
namespace {

// The room is tested from the inside.
using namespace ostrel::server::iscsi_front_end;

namespace iscsi = ostrel::iscsi;
namespace req = iscsi::login_request_fields;
using iscsi::login_stage;
using iscsi::login_status;
using ostrel::server::host_log::log_level;

const std::string known_target = "iqn.2026-12.local.ostrel:a0.t0";
const std::string initiator = "iqn.2026-12.local.test:init";
const std::string secret = "correct-horse-battery";
const std::vector<std::uint8_t> fixed_challenge(iscsi::chap_challenge_length, 0x42);
constexpr std::uint8_t fixed_identifier = 9;

class LoginReport : public ::testing::Test {
protected:
    std::vector<iscsi::login_report> reports;

    iscsi::login_negotiation make(bool chap) {
        iscsi::login_environment env;
        if (chap) env.chap = iscsi::chap_credentials{"alice", secret};
        env.find_target = [](const std::string& name) -> std::optional<iscsi::disk_address> {
            if (name == known_target) return iscsi::disk_address{0, 0};
            return std::nullopt;
        };
        env.allocate_tsih = [] { return std::uint16_t{5}; };
        env.make_challenge = [] { return iscsi::chap_challenge(fixed_identifier, fixed_challenge); };
        env.report = [this](const iscsi::login_report& report) { reports.push_back(report); };
        return iscsi::login_negotiation(std::move(env));
    }

    static iscsi::pdu_header request(login_stage next, login_stage current = login_stage::security_negotiation) {
        iscsi::pdu_header h(iscsi::opcode::login_request);
        h.set(iscsi::common_fields::immediate, true);
        h.set(req::transit, true);
        h.set(req::current_stage, static_cast<std::uint8_t>(current));
        h.set(req::next_stage, static_cast<std::uint8_t>(next));
        const std::uint8_t isid[6] = {0x80, 1, 2, 3, 4, 5};
        h.set(req::isid, isid);
        return h;
    }

    static iscsi::text_pairs identity(const std::string& target, const char* method) {
        return {{"InitiatorName", initiator}, {"SessionType", "Normal"}, {"TargetName", target}, {"AuthMethod", method}};
    }

    // A CHAP login that answers the challenge with this secret.
    void chap_login(const std::string& answered_with) {
        auto login = make(true);
        login.handle(request(login_stage::operational_negotiation),
                     iscsi::serialize_text(identity(known_target, "CHAP")));
        login.handle(request(login_stage::operational_negotiation), iscsi::serialize_text({{"CHAP_A", "5"}}));
        auto response = iscsi::encode_hex_value(iscsi::chap_md5_response(fixed_identifier, answered_with, fixed_challenge));
        login.handle(request(login_stage::operational_negotiation),
                     iscsi::serialize_text({{"CHAP_N", "alice"}, {"CHAP_R", response}}));
        // On to full feature phase; after a failure, not a second report.
        login.handle(request(login_stage::full_feature_phase, login_stage::operational_negotiation), {});
    }
};

TEST_F(LoginReport, ASuccessfulLoginIsReportedOnceWithItsIdentity) {
    auto login = make(false);
    login.handle(request(login_stage::full_feature_phase), iscsi::serialize_text(identity(known_target, "None")));
    ASSERT_EQ(login.current(), iscsi::login_negotiation::state::full_feature);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].succeeded);
    EXPECT_EQ(reports[0].initiator_name, initiator);
    EXPECT_EQ(reports[0].target_name, known_target);
}

TEST_F(LoginReport, FailuresAreReportedOnceWithTheirStatus) {
    auto login = make(false);
    login.handle(request(login_stage::full_feature_phase),
                 iscsi::serialize_text(identity("iqn.2026-12.local.ostrel:a9.t9", "None")));
    login.handle(request(login_stage::full_feature_phase), {});
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].succeeded);
    EXPECT_EQ(reports[0].status, login_status::not_found);
    EXPECT_EQ(reports[0].initiator_name, initiator);
}

TEST_F(LoginReport, AChapFailureCarriesTheOfferedNameAndNoSecret) {
    chap_login("wrong-horse-battery");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].succeeded);
    EXPECT_EQ(reports[0].status, login_status::authentication_failure);
    EXPECT_EQ(reports[0].chap_name, "alice");

    reports.clear();
    chap_login(secret);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].succeeded) << "the right secret";
    EXPECT_EQ(reports[0].chap_name, "alice");
}

TEST(SessionLog, LinesNameTheInitiatorItsAddressAndTheTarget) {
    using kind = iscsi::session_event::kind;
    struct row {
        iscsi::session_event event;
        log_level level;
        const char* text;
    } rows[] = {
        {{kind::login, initiator, "127.0.0.1:5000", known_target, login_status::success, ""}, log_level::notice,
         "iSCSI login: initiator iqn.2026-12.local.test:init from 127.0.0.1:5000, target "
         "iqn.2026-12.local.ostrel:a0.t0"},
        {{kind::logout, initiator, "[::1]:6000", known_target, login_status::success, ""}, log_level::notice,
         "iSCSI logout: initiator iqn.2026-12.local.test:init from [::1]:6000, target iqn.2026-12.local.ostrel:a0.t0"},
        {{kind::login_failed, initiator, "127.0.0.1:5001", known_target, login_status::authentication_failure,
          "alice"},
         log_level::warning,
         "iSCSI CHAP authentication failed: initiator iqn.2026-12.local.test:init from 127.0.0.1:5001, target "
         "iqn.2026-12.local.ostrel:a0.t0 (CHAP name \"alice\")"},
        {{kind::login_failed, "", "127.0.0.1:5002", "", login_status::missing_parameter, ""}, log_level::warning,
         "iSCSI login failed: initiator (not named yet) from 127.0.0.1:5002, target (not named yet): missing "
         "parameter"},
        {{kind::login, initiator, "127.0.0.1:5004", "", login_status::success, "", true}, log_level::notice,
         "iSCSI login: initiator iqn.2026-12.local.test:init from 127.0.0.1:5004, discovery session"},
        {{kind::login_failed, initiator, "127.0.0.1:5003", "iqn.x:none", login_status::not_found, ""},
         log_level::warning,
         "iSCSI login failed: initiator iqn.2026-12.local.test:init from 127.0.0.1:5003, target iqn.x:none: target "
         "not found"},
    };
    for (const auto& r : rows) {
        session_log_line line = session_log_line_of(r.event);
        EXPECT_EQ(line.level, r.level) << r.text;
        EXPECT_EQ(line.text, r.text);
    }
}

TEST(SessionLog, ThePeerAddressIsTheConnectedInitiators) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    int accepted = accept(listener, nullptr, nullptr);
    sockaddr_in client_address{};
    length = sizeof client_address;
    getsockname(client, reinterpret_cast<sockaddr*>(&client_address), &length);

    EXPECT_EQ(iscsi::peer_address_of(accepted), "127.0.0.1:" + std::to_string(ntohs(client_address.sin_port)));
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_EQ(iscsi::peer_address_of(pair[0]), "unknown");
    for (int fd : {listener, client, accepted, pair[0], pair[1]}) close(fd);
}

}  // namespace
}  // namespace ostrel::server::testing
