#include "iscsi/login.h"

#include <algorithm>

namespace ostrel::iscsi {
namespace {

namespace req = login_request_fields;
namespace rsp = login_response_fields;

// Bounds on one login: the text of one request (continued PDUs joined) and
// the count of exchanges, so that a peer cannot hold a worker forever.
constexpr std::size_t max_login_text = 64 * 1024;
constexpr unsigned max_login_requests = 32;

constexpr std::uint8_t iscsi_version = 0;

bool is_declared_by_target(const std::string& key) {
    return key == "TargetAlias" || key == "TargetAddress" || key == "TargetPortalGroupTag";
}

// The keys that name the initiator, its target and the kind of session.
bool is_declaration(const std::string& key) {
    return key == "InitiatorName" || key == "TargetName" || key == "InitiatorAlias" || key == "SessionType" ||
           key == "SendTargets" || is_declared_by_target(key);
}

// The keys of the security stage: the method, then the CHAP exchange.
bool is_security_key(const std::string& key) {
    return key == "AuthMethod" || key == "CHAP_A" || key == "CHAP_N" || key == "CHAP_R" || key == "CHAP_I" ||
           key == "CHAP_C";
}

}  // namespace

login_negotiation::login_negotiation(login_environment env) : env_(std::move(env)), negotiator_(env_.offer) {
    outcome_.next_stat_sn = env_.first_stat_sn;
}

login_negotiation::reply login_negotiation::respond(const pdu_header& request, bool transit, login_stage next,
                                                    const text_pairs& answers) {
    reply r;
    r.header.set_opcode(opcode::login_response);
    r.header.set(rsp::transit, transit);
    r.header.set(rsp::current_stage, static_cast<std::uint8_t>(stage_));
    r.header.set(rsp::next_stage, transit ? static_cast<std::uint8_t>(next) : 0);
    r.header.set(rsp::version_max, iscsi_version);
    r.header.set(rsp::version_active, iscsi_version);
    r.header.set(rsp::isid, outcome_.isid);
    r.header.set(rsp::tsih, outcome_.tsih);
    r.header.set(common_fields::initiator_task_tag, request.get(common_fields::initiator_task_tag));
    r.header.set(rsp::stat_sn, outcome_.next_stat_sn++);
    r.header.set(rsp::exp_cmd_sn, outcome_.first_cmd_sn);
    r.header.set(rsp::max_cmd_sn, outcome_.first_cmd_sn + env_.queue_depth - 1);
    r.header.set(rsp::status, static_cast<std::uint16_t>(login_status::success));
    r.data = serialize_text(answers);
    return r;
}

void login_negotiation::tell(bool succeeded, login_status status) const {
    if (!env_.report) return;
    login_report report;
    report.succeeded = succeeded;
    report.status = status;
    report.type = outcome_.type;
    report.initiator_name = outcome_.initiator_name;
    report.target_name = outcome_.target_name;
    report.chap_name = offered_chap_name_;
    env_.report(report);
}

login_negotiation::reply login_negotiation::fail(const pdu_header& request, login_status status) {
    if (state_ == state::in_progress) tell(false, status);
    state_ = state::failed;
    failure_ = status;
    outcome_.tsih = 0;
    reply r = respond(request, false, stage_, {});
    r.header.set(rsp::status, static_cast<std::uint16_t>(status));
    return r;
}

bool login_negotiation::authentication_complete() const {
    if (chap_required()) return auth_ == auth_state::authenticated;
    return auth_ == auth_state::not_started || auth_ == auth_state::none_chosen ||
           auth_ == auth_state::authenticated;
}

bool login_negotiation::take_key(const std::string& key, const std::string& value, text_pairs& answers) {
    // RFC 7143 6.2: a key is negotiated or declared once per login.
    if (!seen_keys_.insert(key).second) return refuse(login_status::initiator_error);
    if (is_declaration(key)) return take_declaration(key, value, answers);
    if (is_security_key(key)) return take_security_key(key, value, answers);
    auto answer = negotiator_.answer(key, value, outcome_.type, negotiation_phase::login);
    if (answer) answers.emplace_back(key, std::move(*answer));
    return true;
}

bool login_negotiation::take_declaration(const std::string& key, const std::string& value, text_pairs& answers) {
    if (key == "InitiatorName") {
        if (value.empty()) return refuse(login_status::initiator_error);
        outcome_.initiator_name = value;
        return true;
    }
    if (key == "TargetName") {
        outcome_.target_name = value;
        return true;
    }
    if (key == "SessionType") {
        if (value == "Normal")
            outcome_.type = session_type::normal;
        else if (value == "Discovery")
            outcome_.type = session_type::discovery;
        else
            return refuse(login_status::session_type_not_supported);
        return true;
    }
    if (key == "SendTargets") answers.emplace_back(key, answer_irrelevant);
    // InitiatorAlias, and what only the target declares: nothing to answer.
    return true;
}

bool login_negotiation::take_security_key(const std::string& key, const std::string& value, text_pairs& answers) {
    if (key == "AuthMethod") {
        if (stage_ != login_stage::security_negotiation) {
            answers.emplace_back(key, answer_irrelevant);
            return true;
        }
        // A trusted peer may still choose CHAP when the target has a secret.
        const bool chap = env_.chap && (chap_required() || list_offers(value, "CHAP"));
        const char* wanted = chap ? "CHAP" : "None";
        if (!list_offers(value, wanted)) {
            answers.emplace_back(key, answer_reject);
            return refuse(login_status::authentication_failure);
        }
        answers.emplace_back(key, wanted);
        auth_ = chap ? auth_state::chap_chosen : auth_state::none_chosen;
        return true;
    }
    if (key == "CHAP_A") {
        if (auth_ != auth_state::chap_chosen || !offers_md5(value)) return refuse(login_status::authentication_failure);
        challenge_ = env_.make_challenge();
        answers.emplace_back("CHAP_A", chap_algorithm_md5);
        answers.emplace_back("CHAP_I", std::to_string(challenge_->identifier()));
        answers.emplace_back("CHAP_C", encode_hex_value(challenge_->challenge()));
        auth_ = auth_state::challenge_sent;
        return true;
    }
    if (key == "CHAP_N" || key == "CHAP_R") {
        if (auth_ != auth_state::challenge_sent) return refuse(login_status::authentication_failure);
        (key == "CHAP_N" ? chap_name_ : chap_response_) = value;
        if (key == "CHAP_N") offered_chap_name_ = value;
        return true;
    }
    // CHAP_I or CHAP_C: the initiator asks the target to prove itself too;
    // we hold no secret of our own to answer with.
    return refuse(login_status::authentication_failure);
}

bool login_negotiation::open_login(const pdu_header& request) {
    auto isid = request.get(req::isid);
    std::copy(isid.begin(), isid.end(), outcome_.isid.begin());
    outcome_.cid = request.get(req::cid);
    outcome_.first_cmd_sn = request.get(req::cmd_sn);
    if (request.get(req::version_min) > iscsi_version) return refuse(login_status::unsupported_version);
    // A non-zero TSIH adds a connection to a session: one connection per
    // session here, so there is none to add to.
    if (request.get(req::tsih) != 0) return refuse(login_status::session_does_not_exist);
    auto start = static_cast<login_stage>(request.get(req::current_stage));
    if (start != login_stage::security_negotiation && start != login_stage::operational_negotiation)
        return refuse(login_status::initiator_error);
    // Skipping the security stage skips authentication.
    // (Without CHAP, an untrusted peer is refused once it has named itself.)
    if (chap_required() && env_.chap && start != login_stage::security_negotiation)
        return refuse(login_status::authentication_failure);
    stage_ = start;
    return true;
}

bool login_negotiation::gather_text(const pdu_header& request, std::span<const std::uint8_t> data, bool transit,
                                    bool more) {
    if (static_cast<login_stage>(request.get(req::current_stage)) != stage_)
        return refuse(login_status::initiator_error);
    if (transit && more) return refuse(login_status::initiator_error);
    // A peer refused in any case is not let hold the login open while its
    // text goes on.
    if (more && chap_required() && !env_.chap) return refuse(login_status::authorization_failure);

    if (pending_text_.size() + data.size() > max_login_text) return refuse(login_status::initiator_error);
    pending_text_.insert(pending_text_.end(), data.begin(), data.end());
    return true;
}

bool login_negotiation::take_keys(const text_pairs& pairs, text_pairs& answers) {
    std::optional<std::size_t> first_burst_answer;
    for (const auto& [key, value] : pairs) {
        if (!take_key(key, value, answers)) return false;
        if (key == "FirstBurstLength" && !answers.empty() && answers.back().first == key)
            first_burst_answer = answers.size() - 1;
    }
    if (first_burst_answer && negotiator_.first_burst_irrelevant())
        answers[*first_burst_answer].second = std::string(answer_irrelevant);
    return true;
}

bool login_negotiation::check_identity(text_pairs& answers) {
    if (identity_checked_) return true;
    identity_checked_ = true;
    if (outcome_.initiator_name.empty()) return refuse(login_status::missing_parameter);
    // A peer without a right to the disks, and no CHAP to prove one.
    if (chap_required() && !env_.chap) return refuse(login_status::authorization_failure);
    if (outcome_.type == session_type::normal) {
        if (outcome_.target_name.empty()) return refuse(login_status::missing_parameter);
        auto disk = env_.find_target(outcome_.target_name);
        if (!disk) return refuse(login_status::not_found);
        outcome_.disk = *disk;
        answers.emplace_back("TargetPortalGroupTag", std::to_string(env_.portal_group_tag));
    }
    return true;
}

bool login_negotiation::verify_chap_response() {
    if (chap_response_.empty() && chap_name_.empty()) return true;
    if (chap_response_.empty() || chap_name_.empty() || !challenge_->verify(*env_.chap, chap_name_, chap_response_))
        return refuse(login_status::authentication_failure);
    auth_ = auth_state::authenticated;
    challenge_.reset();
    chap_name_.clear();
    chap_response_.clear();
    return true;
}

bool login_negotiation::may_move(bool transit, login_stage next, bool& move) {
    move = false;
    if (!transit) return true;
    const bool next_valid = next == login_stage::full_feature_phase || (stage_ == login_stage::security_negotiation &&
                                                                        next == login_stage::operational_negotiation);
    if (!next_valid) return refuse(login_status::initiator_error);
    if (stage_ == login_stage::security_negotiation) {
        // The CHAP exchange is still going: stay in this stage.
        if (auth_ == auth_state::challenge_sent || auth_ == auth_state::chap_chosen) return true;
        if (!authentication_complete()) return refuse(login_status::authentication_failure);
    }
    move = true;
    return true;
}

login_negotiation::reply login_negotiation::enter_full_feature(const pdu_header& request, const text_pairs& answers) {
    session_parameters& p = negotiator_.parameters();
    p.first_burst_length = std::min(p.first_burst_length, p.max_burst_length);
    outcome_.parameters = p;
    outcome_.tsih = env_.allocate_tsih();
    reply r = respond(request, true, login_stage::full_feature_phase, answers);
    state_ = state::full_feature;
    tell(true, login_status::success);
    return r;
}

login_negotiation::reply login_negotiation::handle(const pdu_header& request, std::span<const std::uint8_t> data) {
    if (state_ != state::in_progress) return fail(request, login_status::initiator_error);
    if (++requests_ > max_login_requests) return fail(request, login_status::initiator_error);
    if (first_request_) {
        first_request_ = false;
        if (!open_login(request)) return fail(request, failure_);
    }

    const bool transit = request.get(req::transit);
    const bool more = request.get(req::continue_);
    if (!gather_text(request, data, transit, more)) return fail(request, failure_);
    // The rest of the text follows: acknowledge with an empty response.
    if (more) return respond(request, false, stage_, {});

    auto pairs = parse_text(pending_text_);
    pending_text_.clear();
    if (!pairs) return fail(request, login_status::initiator_error);
    text_pairs answers;
    if (!take_keys(*pairs, answers) || !check_identity(answers) || !verify_chap_response())
        return fail(request, failure_);

    auto next = static_cast<login_stage>(request.get(req::next_stage));
    bool move = false;
    if (!may_move(transit, next, move)) return fail(request, failure_);
    const bool operational_reply =
        stage_ == login_stage::operational_negotiation || (move && next == login_stage::full_feature_phase);
    if (operational_reply && !declared_segment_length_) {
        declared_segment_length_ = true;
        answers.emplace_back("MaxRecvDataSegmentLength", negotiator_.declared_max_recv_data_segment_length());
    }

    if (move && next == login_stage::full_feature_phase) return enter_full_feature(request, answers);
    reply r = respond(request, move, next, answers);
    if (move) stage_ = next;
    return r;
}

}  // namespace ostrel::iscsi
