/*
 * Answers each key an initiator offers by finding its row in key_table and applying the rule named
 * there. The row also holds the value range, the phase and session limits, and member pointers
 * that tell answer() which field of the offer to read and which parameter to write, so keys with
 * the same rule share one branch. The checks come before the store, so a refused value leaves the
 * parameters as they were. Results gather in params_ from call to call.
 */
#include "iscsi/negotiation.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "iscsi/text_data.h"

namespace ostrel::iscsi {
namespace {

enum class key_rule {
    digest_list,      // list: None, CRC32C
    declared_length,  // MaxRecvDataSegmentLength: each side declares its own
    minimum,          // numerical, result is the smaller
    maximum,          // numerical, result is the larger
    boolean_or,
    boolean_and,
    task_reporting,  // list: RFC3720 only
    obsolete,        // markers: answered Reject (RFC 7143 13.25)
};

// One row of key_table. answer() follows the member pointers without a null check, so a row must
// set those its rule uses: number and offered_number for minimum and maximum, number alone for
// declared_length, flag and offered_flag for the digest and boolean rules.
struct key_definition {
    std::string_view name;
    key_rule rule;
    std::uint32_t lowest = 0;
    std::uint32_t highest = 0;
    bool irrelevant_in_discovery = false;
    // True unless a row says otherwise, so a new key is refused in full feature phase until its
    // row passes false.
    bool login_only = true;
    std::uint32_t session_parameters::*number = nullptr;
    std::uint32_t target_offer::*offered_number = nullptr;
    bool session_parameters::*flag = nullptr;
    bool target_offer::*offered_flag = nullptr;
};

// 2^24 - 1, the largest length the 24-bit DataSegmentLength field can carry.
constexpr std::uint32_t max_segment = 16777215;

using sp = session_parameters;
using to = target_offer;

// RFC 7143 section 13, the keys a target answers.
const std::array key_table{
    key_definition{"HeaderDigest", key_rule::digest_list, 0, 0, false, true, nullptr, nullptr, &sp::header_digest,
                   &to::header_digest_crc32c},
    key_definition{"DataDigest", key_rule::digest_list, 0, 0, false, true, nullptr, nullptr, &sp::data_digest,
                   &to::data_digest_crc32c},
    key_definition{"MaxRecvDataSegmentLength", key_rule::declared_length, 512, max_segment, false, false,
                   &sp::initiator_max_recv_data_segment_length},
    key_definition{"MaxBurstLength", key_rule::minimum, 512, max_segment, true, true, &sp::max_burst_length,
                   &to::max_burst_length},
    key_definition{"FirstBurstLength", key_rule::minimum, 512, max_segment, true, true, &sp::first_burst_length,
                   &to::first_burst_length},
    key_definition{"InitialR2T", key_rule::boolean_or, 0, 0, true, true, nullptr, nullptr, &sp::initial_r2t,
                   &to::initial_r2t},
    key_definition{"ImmediateData", key_rule::boolean_and, 0, 0, true, true, nullptr, nullptr, &sp::immediate_data,
                   &to::immediate_data},
    key_definition{"MaxOutstandingR2T", key_rule::minimum, 1, 65535, true, true, &sp::max_outstanding_r2t,
                   &to::max_outstanding_r2t},
    key_definition{"DataPDUInOrder", key_rule::boolean_or, 0, 0, true, true, nullptr, nullptr, &sp::data_pdu_in_order,
                   &to::data_pdu_in_order},
    key_definition{"DataSequenceInOrder", key_rule::boolean_or, 0, 0, true, true, nullptr, nullptr,
                   &sp::data_sequence_in_order, &to::data_sequence_in_order},
    key_definition{"ErrorRecoveryLevel", key_rule::minimum, 0, 2, false, true, &sp::error_recovery_level,
                   &to::error_recovery_level},
    key_definition{"MaxConnections", key_rule::minimum, 1, 65535, false, true, &sp::max_connections,
                   &to::max_connections},
    key_definition{"DefaultTime2Wait", key_rule::maximum, 0, 3600, false, true, &sp::default_time2wait,
                   &to::default_time2wait},
    key_definition{"DefaultTime2Retain", key_rule::minimum, 0, 3600, false, true, &sp::default_time2retain,
                   &to::default_time2retain},
    key_definition{"iSCSIProtocolLevel", key_rule::minimum, 0, 31, false, true, &sp::protocol_level,
                   &to::protocol_level},
    key_definition{"TaskReporting", key_rule::task_reporting},
    key_definition{"IFMarker", key_rule::obsolete},
    key_definition{"OFMarker", key_rule::obsolete},
    key_definition{"IFMarkInt", key_rule::obsolete},
    key_definition{"OFMarkInt", key_rule::obsolete},
};

// Names match exactly, case included. The pointer goes into the static table, so it stays valid
// after the call.
const key_definition* find_key(std::string_view name) {
    auto it = std::find_if(key_table.begin(), key_table.end(), [&](const key_definition& k) { return k.name == name; });
    return it == key_table.end() ? nullptr : &*it;
}

std::optional<bool> parse_boolean(std::string_view v) {
    if (v == "Yes") return true;
    if (v == "No") return false;
    return std::nullopt;
}

const char* yes_no(bool b) {
    return b ? "Yes" : "No";
}

}  // namespace

std::optional<std::uint64_t> parse_number(std::string_view text) {
    int base = 10;
    // A bare "0x" is too short to count as a prefix; it is then parsed as decimal, stops at the x
    // and fails.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    // Counted after the prefix is removed: 16 hexadecimal digits just fill 64 bits, and 16 decimal
    // digits cannot overflow them.
    if (text.empty() || text.size() > 16) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
    // from_chars stops at the first character that is no digit, so the end must be compared too,
    // or "12ab" would pass as 12.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

operational_negotiator::operational_negotiator(const target_offer& offer) : offer_(offer) {
    // This limit is declared rather than negotiated, so it holds from the start; the other
    // parameters keep their defaults until answer() changes them.
    params_.target_max_recv_data_segment_length = offer.max_recv_data_segment_length;
}

bool operational_negotiator::knows(std::string_view key) {
    return find_key(key) != nullptr;
}

std::optional<std::string> operational_negotiator::answer(std::string_view key, std::string_view value,
                                                          session_type type, negotiation_phase phase) {
    const key_definition* definition = find_key(key);
    if (!definition) return std::string(answer_not_understood);
    // The phase is tested before the session type, so MaxBurstLength sent in the full feature
    // phase of a discovery session gets Reject, not Irrelevant.
    if (phase == negotiation_phase::full_feature && definition->login_only) return std::string(answer_reject);
    if (type == session_type::discovery && definition->irrelevant_in_discovery) return std::string(answer_irrelevant);

    switch (definition->rule) {
    case key_rule::digest_list: {
        bool crc_allowed = offer_.*definition->offered_flag;
        auto chosen =
            first_in_list(value, [&](std::string_view v) { return v == "None" || (v == "CRC32C" && crc_allowed); });
        // A list without an acceptable digest leaves the flag at its earlier value.
        if (!chosen) return std::string(answer_reject);
        params_.*definition->flag = *chosen == "CRC32C";
        return std::string(*chosen);
    }
    case key_rule::declared_length: {
        auto n = parse_number(value);
        // The range is tested on the 64-bit value, before the cast: 4294967808 would otherwise
        // shrink to 512 and pass.
        if (!n || *n < definition->lowest || *n > definition->highest) return std::string(answer_reject);
        params_.*definition->number = static_cast<std::uint32_t>(*n);
        return std::nullopt;
    }
    case key_rule::minimum:
    case key_rule::maximum: {
        auto n = parse_number(value);
        if (!n || *n < definition->lowest || *n > definition->highest) return std::string(answer_reject);
        std::uint32_t ours = offer_.*definition->offered_number;
        auto theirs = static_cast<std::uint32_t>(*n);
        // With 1048576 on offer for MaxBurstLength, a proposal of 262144 settles on 262144; for
        // DefaultTime2Wait, 2 against 5 settles on 5.
        std::uint32_t result = definition->rule == key_rule::minimum ? std::min(ours, theirs) : std::max(ours, theirs);
        params_.*definition->number = result;
        return std::to_string(result);
    }
    case key_rule::boolean_or:
    case key_rule::boolean_and: {
        auto b = parse_boolean(value);
        if (!b) return std::string(answer_reject);
        bool ours = offer_.*definition->offered_flag;
        // Under boolean_or a No needs both sides to say No; under boolean_and a single No decides.
        // ImmediateData=No thus wins over an offer of true.
        bool result = definition->rule == key_rule::boolean_or ? (*b || ours) : (*b && ours);
        params_.*definition->flag = result;
        return std::string(yes_no(result));
    }
    case key_rule::task_reporting: {
        // Nothing is stored, as there is only one value this target agrees to.
        return list_offers(value, "RFC3720") ? std::string("RFC3720") : std::string(answer_reject);
    }
    case key_rule::obsolete: return std::string(answer_reject);
    }
    // Each enumerator has returned by now; this covers only a rule value outside the enum.
    return std::string(answer_not_understood);
}

std::string operational_negotiator::declared_max_recv_data_segment_length() const {
    return std::to_string(offer_.max_recv_data_segment_length);
}

bool operational_negotiator::first_burst_irrelevant() const {
    // With R2T required and immediate data off, the initiator may send nothing unsolicited, so a
    // first burst has no size to limit.
    return params_.initial_r2t && !params_.immediate_data;
}

}  // namespace ostrel::iscsi
