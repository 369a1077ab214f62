// Operational key negotiation (RFC 7143 sections 6 and 13): what the target
// offers, what a session ends up with, and the answer to each key an
// initiator sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::iscsi {

enum class session_type { normal, discovery };

// The target's side of every negotiation.
struct target_offer {
    bool header_digest_crc32c = true;  // None is always acceptable too
    bool data_digest_crc32c = true;
    std::uint32_t max_recv_data_segment_length = 262144;  // declared to the initiator
    std::uint32_t max_burst_length = 1048576;
    std::uint32_t first_burst_length = 262144;
    bool initial_r2t = false;  // No lets the initiator send unsolicited data
    bool immediate_data = true;
    std::uint32_t max_outstanding_r2t = 16;
    bool data_pdu_in_order = true;  // we take Data-Out in offset order only
    bool data_sequence_in_order = true;
    std::uint32_t error_recovery_level = 0;  // the only level supported
    std::uint32_t max_connections = 1;
    std::uint32_t default_time2wait = 2;
    std::uint32_t default_time2retain = 0;  // no connection to reinstate at level 0
    std::uint32_t protocol_level = 1;       // RFC 7143
};

// What a session runs with: the defaults of RFC 7143 until negotiated.
struct session_parameters {
    bool header_digest = false;
    bool data_digest = false;
    // Largest data segment the initiator accepts from us, and that we accept.
    std::uint32_t initiator_max_recv_data_segment_length = 8192;
    std::uint32_t target_max_recv_data_segment_length = 8192;
    std::uint32_t max_burst_length = 262144;
    std::uint32_t first_burst_length = 65536;
    bool initial_r2t = true;
    bool immediate_data = true;
    std::uint32_t max_outstanding_r2t = 1;
    bool data_pdu_in_order = true;
    bool data_sequence_in_order = true;
    std::uint32_t error_recovery_level = 0;
    std::uint32_t max_connections = 1;
    std::uint32_t default_time2wait = 2;
    std::uint32_t default_time2retain = 20;
    std::uint32_t protocol_level = 1;
};

// The answers that are not values (RFC 7143 6.2).
inline constexpr std::string_view answer_not_understood = "NotUnderstood";
inline constexpr std::string_view answer_irrelevant = "Irrelevant";
inline constexpr std::string_view answer_reject = "Reject";

enum class negotiation_phase { login, full_feature };

class operational_negotiator {
public:
    explicit operational_negotiator(const target_offer& offer);
    // Goes on from parameters already negotiated (text negotiation in full
    // feature phase).
    operational_negotiator(const target_offer& offer, const session_parameters& current)
        : offer_(offer), params_(current) {}

    // Whether this negotiator owns the key (otherwise it is a login key such
    // as InitiatorName, or unknown).
    static bool knows(std::string_view key);

    // The answer to one offered key; nullopt when none is to be sent (a
    // declaration). Updates parameters() as negotiated.
    std::optional<std::string> answer(std::string_view key, std::string_view value, session_type type,
                                      negotiation_phase phase);

    // Our own declaration, sent once in the operational stage.
    std::string declared_max_recv_data_segment_length() const;

    // Rules that span keys, applied after each batch: FirstBurstLength never
    // above MaxBurstLength, and is moot without unsolicited data.
    bool first_burst_irrelevant() const;

    const session_parameters& parameters() const { return params_; }
    session_parameters& parameters() { return params_; }

private:
    target_offer offer_;
    session_parameters params_;
};

// Parses a numerical value: decimal, or hexadecimal with a 0x prefix.
std::optional<std::uint64_t> parse_number(std::string_view text);

}  // namespace ostrel::iscsi
