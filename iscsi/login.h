// The login phase of one connection (RFC 7143 6.3 and 11.12-11.13): the
// security stage (no authentication, or CHAP), the operational stage, and the
// move to full feature phase. Pure: it turns each Login Request into the
// Login Response to send, and knows nothing of sockets.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "iscsi/chap.h"
#include "iscsi/iscsi_backend.h"
#include "iscsi/negotiation.h"
#include "iscsi/pdu_header.h"
#include "iscsi/text_data.h"

namespace ostrel::iscsi {

// Login PDUs are bounded by the default segment length (RFC 7143 13.12):
// ours is declared for full feature phase only.
inline constexpr std::uint32_t login_segment_length = 8192;

// What became of one login, for the target's log. Never a secret: the CHAP
// name the initiator offered, not its response.
struct login_report {
    bool succeeded = false;
    login_status status = login_status::success;
    session_type type = session_type::normal;
    std::string initiator_name;  // as the initiator gave it; may be empty
    std::string target_name;
    std::string chap_name;  // CHAP_N, when the initiator sent one
};

struct login_environment {
    target_offer offer;
    std::optional<chap_credentials> chap;  // set: CHAP can be chosen
    // Whether the peer may log in without CHAP (and with it too, when `chap`
    // is set). One that may not must pass CHAP, and with no `chap` it is
    // refused (authorization failure). Unset: exactly when there is no `chap`.
    std::optional<bool> peer_trusted;
    std::uint32_t queue_depth = 64;
    std::uint16_t portal_group_tag = 1;
    std::uint32_t first_stat_sn = 1;
    // The present disk with this target name, if any.
    std::function<std::optional<disk_address>(const std::string& name)> find_target;
    std::function<std::uint16_t()> allocate_tsih;
    std::function<chap_challenge()> make_challenge = [] { return chap_challenge(); };
    // Told once, when the login succeeds or fails; may be empty.
    std::function<void(const login_report&)> report;
};

// What a successful login hands to the session.
struct login_outcome {
    session_type type = session_type::normal;
    std::string initiator_name;
    std::string target_name;
    disk_address disk;
    std::array<std::uint8_t, isid_length> isid{};
    std::uint16_t tsih = 0;
    std::uint16_t cid = 0;
    std::uint32_t first_cmd_sn = 0;
    std::uint32_t next_stat_sn = 0;
    session_parameters parameters;
};

class login_negotiation {
public:
    enum class state { in_progress, full_feature, failed };

    struct reply {
        pdu_header header;
        std::vector<std::uint8_t> data;
    };

    explicit login_negotiation(login_environment env);

    // The answer to one Login Request (header and its whole data segment).
    reply handle(const pdu_header& request, std::span<const std::uint8_t> data);

    state current() const { return state_; }
    const login_outcome& outcome() const { return outcome_; }
    login_status failure() const { return failure_; }

private:
    enum class auth_state { not_started, none_chosen, chap_chosen, challenge_sent, authenticated };

    reply fail(const pdu_header& request, login_status status);
    reply respond(const pdu_header& request, bool transit, login_stage next, const text_pairs& answers);
    // Handles one key; false with failure_ set when the login must end.
    bool take_key(const std::string& key, const std::string& value, text_pairs& answers);
    // The steps of take_key: the names and the session type the initiator
    // declares, and the keys of the security stage.
    bool take_declaration(const std::string& key, const std::string& value, text_pairs& answers);
    bool take_security_key(const std::string& key, const std::string& value, text_pairs& answers);
    // The steps of handle, each false with failure_ set when the login must
    // end: the first request opens the login, the text of each request is
    // gathered, its keys taken, the initiator's identity checked once, a
    // CHAP response verified, and the stage changed where asked.
    bool open_login(const pdu_header& request);
    bool gather_text(const pdu_header& request, std::span<const std::uint8_t> data, bool transit, bool more);
    bool take_keys(const text_pairs& pairs, text_pairs& answers);
    bool check_identity(text_pairs& answers);
    bool verify_chap_response();
    bool may_move(bool transit, login_stage next, bool& move);
    reply enter_full_feature(const pdu_header& request, const text_pairs& answers);
    bool refuse(login_status status) {
        failure_ = status;
        return false;
    }
    bool authentication_complete() const;
    bool peer_trusted() const { return env_.peer_trusted.value_or(!env_.chap); }
    bool chap_required() const { return !peer_trusted(); }
    void tell(bool succeeded, login_status status) const;

    login_environment env_;
    operational_negotiator negotiator_;
    state state_ = state::in_progress;
    login_stage stage_ = login_stage::security_negotiation;
    auth_state auth_ = auth_state::not_started;
    std::optional<chap_challenge> challenge_;
    std::string chap_name_;
    std::string chap_response_;
    std::string offered_chap_name_;  // kept for the report after chap_name_ is cleared
    login_status failure_ = login_status::success;
    login_outcome outcome_;
    std::set<std::string> seen_keys_;
    std::vector<std::uint8_t> pending_text_;  // request text continued over several PDUs
    bool first_request_ = true;
    bool identity_checked_ = false;
    bool declared_segment_length_ = false;
    unsigned requests_ = 0;
};

}  // namespace ostrel::iscsi
