// The login state machine, CHAP on or off, fed a sequence of Login Requests
// built from the input: stage bits, continuation, and key=value pairs drawn
// from the keys a login uses, with values that are valid, out of range or
// noise. A correct CHAP response is one of the values the input can choose.
//
// After every input:
// - full feature phase only if the target name was found and, with CHAP on,
//   a request after the last challenge carried the right name and response;
// - once failed, always failed; every reply is a Login Response for the
//   request's task tag, with a failure status exactly when the login failed;
// - the negotiated values lie within the RFC's bounds and the target's offer.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "iscsi/chap.h"
#include "iscsi/login.h"
#include "iscsi/text_data.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

using namespace ostrel::iscsi;

namespace req = login_request_fields;
namespace rsp = login_response_fields;

const std::string known_target = "iqn.2026-12.local.ostrel:a0.t0";
const chap_credentials credentials{"fuzz-initiator", "a-secret-of-16ch"};
constexpr std::size_t max_requests = 12;
constexpr std::size_t max_keys_per_request = 10;

const std::vector<std::string> key_names{
    "InitiatorName", "TargetName", "SessionType", "AuthMethod", "CHAP_A", "CHAP_N", "CHAP_R", "CHAP_I", "CHAP_C",
    "HeaderDigest", "DataDigest", "MaxRecvDataSegmentLength", "MaxBurstLength", "FirstBurstLength",
    "InitialR2T", "ImmediateData", "MaxOutstandingR2T", "DataPDUInOrder", "DataSequenceInOrder",
    "ErrorRecoveryLevel", "MaxConnections", "DefaultTime2Wait", "DefaultTime2Retain", "iSCSIProtocolLevel",
    "TaskReporting", "IFMarker", "TargetAlias", "InitiatorAlias", "TargetPortalGroupTag", "SendTargets",
    "X-vendor.key", "X#private",
};

const std::vector<std::string> plain_values{
    "iqn.2026-12.local.test:i", known_target, "Normal", "Discovery", "None", "CHAP", "CHAP,None", "None,CHAP",
    "5", "7,5", "7", "CRC32C", "CRC32C,None", "None,CRC32C", "Yes", "No", "0", "1", "2", "512", "511", "8192",
    "262144", "16777215", "16777216", "0x1000", "4294967296", "3600", "3601", "65535", "65536", "", "Irrelevant",
    "NotUnderstood", "Reject", "RFC3720", "All", "iqn.2026-12.local.ostrel:a9.t9", "0x", "0b", "0xzz",
};

struct script_state {
    std::optional<std::uint8_t> identifier;
    std::vector<std::uint8_t> challenge;
    // A request after the last challenge carried the right CHAP_N and CHAP_R.
    bool right_name_sent = false;
    bool right_response_sent = false;
};

std::string correct_response(const script_state& s) {
    if (!s.identifier) return "0x00";
    return encode_hex_value(chap_md5_response(*s.identifier, credentials.secret, s.challenge));
}

std::string pick_value(FuzzedDataProvider& in, const std::string& key, script_state& s) {
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
        if (key == "CHAP_N") return credentials.user;
        if (key == "CHAP_R") return correct_response(s);
        [[fallthrough]];
    case 1:
    case 2:
        return plain_values[in.ConsumeIntegralInRange<std::size_t>(0, plain_values.size() - 1)];
    case 3:
        return std::to_string(in.ConsumeIntegral<std::uint32_t>());
    default:
        return in.ConsumeRandomLengthString(80);
    }
}

target_offer make_offer(FuzzedDataProvider& in) {
    target_offer o;
    o.header_digest_crc32c = in.ConsumeBool();
    o.data_digest_crc32c = in.ConsumeBool();
    o.max_burst_length = in.ConsumeIntegralInRange<std::uint32_t>(512, 16777215);
    o.first_burst_length = in.ConsumeIntegralInRange<std::uint32_t>(512, o.max_burst_length);
    o.initial_r2t = in.ConsumeBool();
    o.immediate_data = in.ConsumeBool();
    o.max_outstanding_r2t = in.ConsumeIntegralInRange<std::uint32_t>(1, 64);
    return o;
}

// A key the target never answered with a value keeps its RFC default (the
// target offers no keys of its own); one it answered is bounded by its offer.
void check_parameters(const session_parameters& p, const target_offer& o, session_type type,
                      const std::set<std::string>& negotiated) {
    constexpr std::uint32_t lowest_segment = 512, highest_segment = 16777215;
    const session_parameters defaults;
    auto sent = [&](const char* key) { return negotiated.count(key) != 0; };
    FUZZ_CHECK(p.initiator_max_recv_data_segment_length >= lowest_segment);
    FUZZ_CHECK(p.initiator_max_recv_data_segment_length <= highest_segment);
    FUZZ_CHECK(p.target_max_recv_data_segment_length >= lowest_segment);
    FUZZ_CHECK(p.target_max_recv_data_segment_length <= highest_segment);
    FUZZ_CHECK(!p.header_digest || o.header_digest_crc32c);
    FUZZ_CHECK(!p.data_digest || o.data_digest_crc32c);
    FUZZ_CHECK(p.error_recovery_level <= o.error_recovery_level);
    FUZZ_CHECK(p.max_connections >= 1 && p.max_connections <= o.max_connections);
    FUZZ_CHECK(p.default_time2wait <= 3600 && p.default_time2retain <= 3600);
    FUZZ_CHECK(p.protocol_level <= o.protocol_level);
    if (type == session_type::discovery) return;  // the session keys are irrelevant there
    FUZZ_CHECK(p.max_burst_length >= lowest_segment);
    FUZZ_CHECK(p.max_burst_length <= (sent("MaxBurstLength") ? o.max_burst_length : defaults.max_burst_length));
    FUZZ_CHECK(p.first_burst_length >= lowest_segment);
    FUZZ_CHECK(p.first_burst_length <= p.max_burst_length);
    if (sent("FirstBurstLength")) FUZZ_CHECK(p.first_burst_length <= o.first_burst_length);
    FUZZ_CHECK(p.max_outstanding_r2t >= 1);
    FUZZ_CHECK(p.max_outstanding_r2t <=
               (sent("MaxOutstandingR2T") ? o.max_outstanding_r2t : defaults.max_outstanding_r2t));
    if (sent("InitialR2T")) FUZZ_CHECK(!o.initial_r2t || p.initial_r2t);        // OR: our Yes stands
    if (sent("ImmediateData")) FUZZ_CHECK(o.immediate_data || !p.immediate_data);  // AND: our No stands
    FUZZ_CHECK(!o.data_pdu_in_order || p.data_pdu_in_order);
    FUZZ_CHECK(!o.data_sequence_in_order || p.data_sequence_in_order);
}

// Notes the challenge a reply carries (a new challenge makes earlier
// responses stale) and the keys it answered with a value.
void note_challenge(const login_negotiation::reply& r, script_state& s, std::set<std::string>& negotiated) {
    auto pairs = parse_text(r.data);
    FUZZ_CHECK(pairs.has_value());  // the target always sends well-formed text
    for (auto& [k, v] : *pairs) {
        if (v != answer_reject && v != answer_not_understood && v != answer_irrelevant) negotiated.insert(k);
        if (k == "CHAP_I") {
            s.identifier = static_cast<std::uint8_t>(std::stoul(v));
            s.right_name_sent = s.right_response_sent = false;
        }
        if (k == "CHAP_C") {
            auto bytes = decode_binary_value(v);
            FUZZ_CHECK(bytes.has_value());
            s.challenge = *bytes;
        }
    }
}

void note_sent(const text_pairs& pairs, script_state& s) {
    if (!s.identifier) return;
    const auto expected = chap_md5_response(*s.identifier, credentials.secret, s.challenge);
    for (auto& [k, v] : pairs) {
        if (k == "CHAP_N") s.right_name_sent = v == credentials.user;
        if (k == "CHAP_R") {
            auto bytes = decode_binary_value(v);
            s.right_response_sent = bytes && *bytes == expected;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const target_offer offer = make_offer(in);
    const bool use_chap = in.ConsumeBool();
    const std::uint8_t challenge_seed = in.ConsumeIntegral<std::uint8_t>();

    login_environment env;
    env.offer = offer;
    if (use_chap) env.chap = credentials;
    env.find_target = [](const std::string& name) -> std::optional<disk_address> {
        if (name == known_target) return disk_address{0, 0};
        return std::nullopt;
    };
    env.allocate_tsih = [] { return std::uint16_t{0x77}; };
    unsigned challenges = 0;
    env.make_challenge = [&] {
        const auto n = static_cast<std::uint8_t>(challenge_seed + challenges++);
        return chap_challenge(n, std::vector<std::uint8_t>(chap_challenge_length, n));
    };
    login_negotiation login(std::move(env));

    script_state script;
    bool failed = false;
    std::set<std::string> negotiated;
    for (std::size_t i = 0; i < max_requests && in.remaining_bytes() > 0; ++i) {
        pdu_header h(opcode::login_request);
        h.set(common_fields::immediate, true);
        h.set(req::transit, in.ConsumeBool());
        h.set(req::continue_, in.ConsumeProbability<float>() < 0.1f);
        h.set(req::current_stage, in.ConsumeIntegralInRange<std::uint8_t>(0, 3));
        h.set(req::next_stage, in.ConsumeIntegralInRange<std::uint8_t>(0, 3));
        if (in.ConsumeProbability<float>() < 0.1f) {
            h.set(req::version_max, in.ConsumeIntegral<std::uint8_t>());
            h.set(req::version_min, in.ConsumeIntegral<std::uint8_t>());
            h.set(req::tsih, in.ConsumeIntegral<std::uint16_t>());
        }
        const std::uint8_t isid[isid_length] = {0x80, 1, 2, 3, 4, 5};
        h.set(req::isid, isid);
        const auto itt = in.ConsumeIntegral<std::uint32_t>();
        h.set(common_fields::initiator_task_tag, itt);
        h.set(req::cmd_sn, 1);

        std::vector<std::uint8_t> segment;
        text_pairs pairs;
        if (in.ConsumeProbability<float>() < 0.05f) {
            segment = in.ConsumeBytes<std::uint8_t>(in.ConsumeIntegralInRange<std::size_t>(0, 300));
        } else {
            const auto keys = in.ConsumeIntegralInRange<std::size_t>(0, max_keys_per_request);
            for (std::size_t k = 0; k < keys; ++k) {
                std::string key = in.ConsumeProbability<float>() < 0.05f
                                      ? in.ConsumeRandomLengthString(70)
                                      : key_names[in.ConsumeIntegralInRange<std::size_t>(0, key_names.size() - 1)];
                auto value = pick_value(in, key, script);
                pairs.emplace_back(std::move(key), std::move(value));
            }
            segment = serialize_text(pairs);
        }
        note_sent(pairs, script);
        h.set(common_fields::data_segment_length, static_cast<std::uint32_t>(segment.size()));

        auto reply = login.handle(h, segment);
        // To read a reproducer: FUZZ_TRACE=1 prints each exchange.
        if (std::getenv("FUZZ_TRACE")) {
            std::fprintf(stderr, "request csg %u nsg %u t %d c %d:", h.get(req::current_stage), h.get(req::next_stage),
                         h.get(req::transit), h.get(req::continue_));
            for (auto& [k, v] : pairs) std::fprintf(stderr, " %s=%s", k.c_str(), v.c_str());
            std::fprintf(stderr, "\n  reply status %04x:", reply.header.get(rsp::status));
            if (auto p = parse_text(reply.data))
                for (auto& [k, v] : *p) std::fprintf(stderr, " %s=%s", k.c_str(), v.c_str());
            std::fprintf(stderr, "\n");
        }
        FUZZ_CHECK(reply.header.op() == opcode::login_response);
        FUZZ_CHECK(reply.header.get(common_fields::initiator_task_tag) == itt);
        const auto status = static_cast<login_status>(reply.header.get(rsp::status));
        const auto state = login.current();
        FUZZ_CHECK(!failed || state == login_negotiation::state::failed);
        FUZZ_CHECK((status != login_status::success) == (state == login_negotiation::state::failed));
        if (state == login_negotiation::state::failed) {
            failed = true;
            continue;
        }
        note_challenge(reply, script, negotiated);
        if (state == login_negotiation::state::full_feature) {
            const auto& outcome = login.outcome();
            if (use_chap) FUZZ_CHECK(script.right_name_sent && script.right_response_sent);
            FUZZ_CHECK(!outcome.initiator_name.empty());
            if (outcome.type == session_type::normal) {
                FUZZ_CHECK(outcome.disk == (disk_address{0, 0}));
                FUZZ_CHECK(reply.header.get(rsp::tsih) == 0x77);
            }
            FUZZ_CHECK(reply.header.get(rsp::transit));
            FUZZ_CHECK(reply.header.get(rsp::next_stage) == static_cast<std::uint8_t>(login_stage::full_feature_phase));
            check_parameters(outcome.parameters, offer, outcome.type, negotiated);
            break;
        }
    }
    return 0;
}
