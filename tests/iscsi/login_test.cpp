// The login phase on its own: stage transitions, the identity and session
// keys, CHAP, and the failures a target must report.
#include <gtest/gtest.h>

#include "iscsi/login.h"

namespace ostrel::iscsi::testing {
namespace {

namespace req = login_request_fields;
namespace rsp = login_response_fields;

const std::string known_target = "iqn.2026-12.local.ostrel:a0.t0";
const std::vector<std::uint8_t> fixed_challenge(chap_challenge_length, 0x42);
constexpr std::uint8_t fixed_identifier = 9;

class LoginTest : public ::testing::Test {
protected:
    login_negotiation make(std::optional<chap_credentials> chap = std::nullopt,
                           std::optional<bool> peer_trusted = std::nullopt) {
        login_environment env;
        env.chap = std::move(chap);
        env.peer_trusted = peer_trusted;
        env.find_target = [](const std::string& name) -> std::optional<disk_address> {
            if (name == known_target) return disk_address{0, 0};
            return std::nullopt;
        };
        env.allocate_tsih = [] { return std::uint16_t{0x77}; };
        env.make_challenge = [] { return chap_challenge(fixed_identifier, fixed_challenge); };
        return login_negotiation(std::move(env));
    }

    static pdu_header request(login_stage csg, login_stage nsg, bool transit, bool more = false) {
        pdu_header h(opcode::login_request);
        h.set(common_fields::immediate, true);
        h.set(req::transit, transit);
        h.set(req::continue_, more);
        h.set(req::current_stage, static_cast<std::uint8_t>(csg));
        h.set(req::next_stage, static_cast<std::uint8_t>(nsg));
        const std::uint8_t isid[6] = {0x80, 1, 2, 3, 4, 5};
        h.set(req::isid, isid);
        h.set(common_fields::initiator_task_tag, 0x10);
        h.set(req::cmd_sn, 42);
        return h;
    }

    static text_pairs answers(const login_negotiation::reply& r) { return parse_text(r.data).value(); }
    static std::optional<std::string> answer(const login_negotiation::reply& r, const std::string& key) {
        for (auto& [k, v] : answers(r))
            if (k == key) return v;
        return std::nullopt;
    }
    static login_status status(const login_negotiation::reply& r) {
        return static_cast<login_status>(r.header.get(rsp::status));
    }

    static text_pairs identity(const std::string& target = known_target) {
        return {{"InitiatorName", "iqn.2026-12.local.test:i"}, {"SessionType", "Normal"}, {"TargetName", target}};
    }
};

using stage = login_stage;

TEST_F(LoginTest, SecurityThenOperationalThenFullFeature) {
    auto login = make();
    auto keys = identity();
    keys.emplace_back("AuthMethod", "None");
    auto r1 = login.handle(request(stage::security_negotiation, stage::operational_negotiation, true), serialize_text(keys));
    EXPECT_EQ(status(r1), login_status::success);
    EXPECT_TRUE(r1.header.get(rsp::transit));
    EXPECT_EQ(r1.header.get(rsp::current_stage), 0);
    EXPECT_EQ(r1.header.get(rsp::next_stage), 1);
    EXPECT_EQ(answer(r1, "AuthMethod"), "None");
    EXPECT_EQ(answer(r1, "TargetPortalGroupTag"), "1");
    EXPECT_EQ(r1.header.get(rsp::tsih), 0) << "TSIH only in the final response";
    EXPECT_EQ(r1.header.get(rsp::exp_cmd_sn), 42u);

    auto r2 = login.handle(request(stage::operational_negotiation, stage::full_feature_phase, true),
                           serialize_text({{"HeaderDigest", "CRC32C,None"}, {"MaxRecvDataSegmentLength", "65536"},
                                           {"X-vendor.key", "1"}}));
    EXPECT_EQ(status(r2), login_status::success);
    EXPECT_TRUE(r2.header.get(rsp::transit));
    EXPECT_EQ(r2.header.get(rsp::current_stage), 1);
    EXPECT_EQ(r2.header.get(rsp::next_stage), 3);
    EXPECT_EQ(r2.header.get(rsp::tsih), 0x77);
    EXPECT_EQ(answer(r2, "HeaderDigest"), "CRC32C");
    EXPECT_EQ(answer(r2, "X-vendor.key"), "NotUnderstood");
    EXPECT_TRUE(answer(r2, "MaxRecvDataSegmentLength")) << "the target declares its own";
    EXPECT_EQ(r2.header.get(rsp::stat_sn), r1.header.get(rsp::stat_sn) + 1);

    ASSERT_EQ(login.current(), login_negotiation::state::full_feature);
    EXPECT_EQ(login.outcome().disk, (disk_address{0, 0}));
    EXPECT_TRUE(login.outcome().parameters.header_digest);
    EXPECT_EQ(login.outcome().parameters.initiator_max_recv_data_segment_length, 65536u);
    EXPECT_EQ(login.outcome().first_cmd_sn, 42u);
}

TEST_F(LoginTest, TextContinuedOverTwoRequests) {
    auto login = make();
    auto text = serialize_text(identity());
    const std::size_t cut = 10;  // inside the first key
    auto r1 = login.handle(request(stage::operational_negotiation, stage::full_feature_phase, false, true),
                           std::span(text).first(cut));
    EXPECT_EQ(status(r1), login_status::success);
    EXPECT_TRUE(r1.data.empty());
    EXPECT_FALSE(r1.header.get(rsp::transit));
    auto r2 = login.handle(request(stage::operational_negotiation, stage::full_feature_phase, true),
                           std::span(text).subspan(cut));
    EXPECT_EQ(status(r2), login_status::success);
    EXPECT_EQ(login.current(), login_negotiation::state::full_feature);
}

TEST_F(LoginTest, FailuresReportTheStandardStatus) {
    struct row {
        const char* what;
        text_pairs keys;
        std::function<void(pdu_header&)> tweak;
        login_status expected;
    } rows[] = {
        {"unknown target", identity("iqn.2026-12.local.ostrel:a0.t9"), {}, login_status::not_found},
        {"no initiator name", {{"SessionType", "Normal"}, {"TargetName", known_target}}, {},
         login_status::missing_parameter},
        {"normal session without target name", {{"InitiatorName", "iqn.x:y"}}, {}, login_status::missing_parameter},
        {"unknown session type", {{"InitiatorName", "iqn.x:y"}, {"SessionType", "Other"}}, {},
         login_status::session_type_not_supported},
        {"a key twice", [] { auto k = identity(); k.emplace_back("MaxBurstLength", "512"); k.emplace_back("MaxBurstLength", "512"); return k; }(),
         {}, login_status::initiator_error},
        {"version above ours", identity(), [](pdu_header& h) { h.set(req::version_min, 1); },
         login_status::unsupported_version},
        {"joining an existing session", identity(), [](pdu_header& h) { h.set(req::tsih, 5); },
         login_status::session_does_not_exist},
        {"transit and continue together", identity(), [](pdu_header& h) { h.set(req::continue_, true); },
         login_status::initiator_error},
        {"next stage 2", identity(), [](pdu_header& h) { h.set(req::next_stage, 2); }, login_status::initiator_error},
        {"only CHAP offered without CHAP configured", [] { auto k = identity(); k.emplace_back("AuthMethod", "CHAP"); return k; }(),
         {}, login_status::authentication_failure},
    };
    for (auto& r : rows) {
        auto login = make();
        auto h = request(stage::security_negotiation, stage::full_feature_phase, true);
        if (r.tweak) r.tweak(h);
        auto reply = login.handle(h, serialize_text(r.keys));
        EXPECT_EQ(status(reply), r.expected) << r.what;
        EXPECT_EQ(reply.header.get(rsp::tsih), 0) << r.what;
        EXPECT_EQ(login.current(), login_negotiation::state::failed) << r.what;
    }
}

TEST_F(LoginTest, DiscoverySessionNeedsNoTarget) {
    auto login = make();
    auto r = login.handle(request(stage::security_negotiation, stage::full_feature_phase, true),
                          serialize_text({{"InitiatorName", "iqn.x:y"}, {"SessionType", "Discovery"},
                                          {"MaxBurstLength", "65536"}}));
    EXPECT_EQ(status(r), login_status::success);
    EXPECT_EQ(answer(r, "MaxBurstLength"), "Irrelevant");
    EXPECT_FALSE(answer(r, "TargetPortalGroupTag"));
    EXPECT_EQ(login.outcome().type, session_type::discovery);
}

TEST_F(LoginTest, FirstBurstIsIrrelevantWithoutUnsolicitedData) {
    auto login = make();
    auto keys = identity();
    keys.insert(keys.end(), {{"InitialR2T", "Yes"}, {"ImmediateData", "No"}, {"FirstBurstLength", "65536"}});
    auto r = login.handle(request(stage::operational_negotiation, stage::full_feature_phase, true), serialize_text(keys));
    EXPECT_EQ(answer(r, "FirstBurstLength"), "Irrelevant");
}

class ChapLoginTest : public LoginTest {
protected:
    const chap_credentials credentials{"alice", "correct-horse-battery"};

    // AuthMethod, then CHAP_A: returns the login after the challenge.
    login_negotiation challenged() {
        auto login = make(credentials);
        auto keys = identity();
        keys.emplace_back("AuthMethod", "CHAP,None");
        auto r1 = login.handle(request(stage::security_negotiation, stage::operational_negotiation, true),
                               serialize_text(keys));
        EXPECT_EQ(answer(r1, "AuthMethod"), "CHAP");
        EXPECT_FALSE(r1.header.get(rsp::transit)) << "no move before authentication";
        auto r2 = login.handle(request(stage::security_negotiation, stage::operational_negotiation, true),
                               serialize_text({{"CHAP_A", "7,5"}}));
        EXPECT_EQ(answer(r2, "CHAP_A"), "5");
        EXPECT_EQ(answer(r2, "CHAP_I"), std::to_string(fixed_identifier));
        EXPECT_EQ(answer(r2, "CHAP_C"), encode_hex_value(fixed_challenge));
        EXPECT_FALSE(r2.header.get(rsp::transit));
        return login;
    }

    login_negotiation::reply respond(login_negotiation& login, const std::string& name, const std::string& secret) {
        auto response = encode_hex_value(chap_md5_response(fixed_identifier, secret, fixed_challenge));
        return login.handle(request(stage::security_negotiation, stage::operational_negotiation, true),
                            serialize_text({{"CHAP_N", name}, {"CHAP_R", response}}));
    }
};

TEST_F(ChapLoginTest, RightSecretMovesOn) {
    auto login = challenged();
    auto r = respond(login, "alice", credentials.secret);
    EXPECT_EQ(status(r), login_status::success);
    EXPECT_TRUE(r.header.get(rsp::transit));
    EXPECT_EQ(r.header.get(rsp::next_stage), 1);
}

TEST_F(ChapLoginTest, WrongSecretOrUserFails) {
    for (auto [name, secret] : {std::pair{"alice", "wrong-horse-battery"}, std::pair{"mallory", "correct-horse-battery"}}) {
        auto login = challenged();
        auto r = respond(login, name, secret);
        EXPECT_EQ(status(r), login_status::authentication_failure) << name << "/" << secret;
    }
}

TEST_F(ChapLoginTest, SkippingAuthenticationFails) {
    struct row {
        const char* what;
        login_stage start;
        text_pairs extra;
    } rows[] = {
        {"straight to the operational stage", stage::operational_negotiation, {}},
        {"AuthMethod None", stage::security_negotiation, {{"AuthMethod", "None"}}},
        {"no AuthMethod at all", stage::security_negotiation, {}},
    };
    for (auto& r : rows) {
        auto login = make(credentials);
        auto keys = identity();
        keys.insert(keys.end(), r.extra.begin(), r.extra.end());
        auto reply = login.handle(request(r.start, stage::full_feature_phase, true), serialize_text(keys));
        EXPECT_EQ(status(reply), login_status::authentication_failure) << r.what;
    }
}

TEST_F(ChapLoginTest, MutualAuthenticationIsRefused) {
    auto login = challenged();
    auto response = encode_hex_value(chap_md5_response(fixed_identifier, credentials.secret, fixed_challenge));
    auto r = login.handle(request(stage::security_negotiation, stage::operational_negotiation, true),
                          serialize_text({{"CHAP_N", "alice"}, {"CHAP_R", response}, {"CHAP_I", "3"},
                                          {"CHAP_C", "0x0102030405060708"}}));
    EXPECT_EQ(status(r), login_status::authentication_failure);
}

// Whether the peer is trusted decides whether it may go without CHAP: a
// trusted one may (and may still choose CHAP when there is a secret), an
// untrusted one must pass CHAP, and is refused as unauthorized when the
// target has no CHAP to offer, whichever way it starts.
TEST_F(ChapLoginTest, ATrustedPeerMayGoWithoutChapAndAnUntrustedOneMayNot) {
    struct row {
        const char* what;
        bool trusted;
        bool chap;
        login_stage start;
        const char* auth_method;  // nullptr: none offered
        login_status status;
        const char* chosen;  // the AuthMethod answered, when one is
    } rows[] = {
        {"trusted, CHAP configured, offers None", true, true, stage::security_negotiation, "None",
         login_status::success, "None"},
        {"trusted, CHAP configured, skips security", true, true, stage::operational_negotiation, nullptr,
         login_status::success, nullptr},
        {"trusted, CHAP configured, offers both", true, true, stage::security_negotiation, "CHAP,None",
         login_status::success, "CHAP"},
        {"trusted, no CHAP", true, false, stage::security_negotiation, "None", login_status::success, "None"},
        {"untrusted, CHAP configured, offers None", false, true, stage::security_negotiation, "None",
         login_status::authentication_failure, nullptr},
        {"untrusted, CHAP configured, skips security", false, true, stage::operational_negotiation, nullptr,
         login_status::authentication_failure, nullptr},
        {"untrusted, no CHAP, offers None", false, false, stage::security_negotiation, "None",
         login_status::authorization_failure, nullptr},
        {"untrusted, no CHAP, skips security", false, false, stage::operational_negotiation, nullptr,
         login_status::authorization_failure, nullptr},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        auto login = make(r.chap ? std::optional(credentials) : std::nullopt, r.trusted);
        auto keys = identity();
        if (r.auth_method) keys.emplace_back("AuthMethod", r.auth_method);
        auto reply = login.handle(request(r.start, stage::full_feature_phase, true), serialize_text(keys));
        EXPECT_EQ(status(reply), r.status);
        if (r.chosen) {
            EXPECT_EQ(answer(reply, "AuthMethod"), r.chosen);
        }
        const bool chap_goes_on = r.chosen && std::string(r.chosen) == "CHAP";
        EXPECT_EQ(login.current(), r.status != login_status::success ? login_negotiation::state::failed
                                   : chap_goes_on                    ? login_negotiation::state::in_progress
                                                                     : login_negotiation::state::full_feature);
    }
    // Refused in any case, an untrusted peer without CHAP cannot hold the
    // login open by continuing its text: its first part is refused.
    auto login = make(std::nullopt, false);
    auto reply = login.handle(request(stage::security_negotiation, stage::full_feature_phase, false, true),
                              serialize_text({{"InitiatorName", "iqn.2026-12.local.test:i"}}));
    EXPECT_EQ(status(reply), login_status::authorization_failure);
    EXPECT_EQ(login.current(), login_negotiation::state::failed);
}

}  // namespace
}  // namespace ostrel::iscsi::testing
