// Text Request: SendTargets and keys renegotiated in full feature phase, the
// request and the answer each continued over several PDUs where long.
#include "iscsi/session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>

namespace ostrel::iscsi {
namespace {

// Text requests continued over several PDUs, joined.
constexpr std::size_t max_text_request = 64 * 1024;

}  // namespace

void session::on_text(const received_pdu& pdu) {
    const pdu_header& h = pdu.header;
    const std::uint32_t itt = h.get(common_fields::initiator_task_tag);
    const std::uint32_t ttt = h.get(text_request_fields::target_transfer_tag);
    if (!pdu.data_digest_ok) return reject(h, reject_reason::data_digest_error);
    auto place = take_cmd_sn(h);
    if (!place) return;
    place->give_back();

    const bool continues_request = ttt != reserved_tag && ttt == text_ttt_ && !text_request_.empty();
    if (ttt != reserved_tag && !continues_request) {
        // The initiator asks for the next part of a long answer.
        if (ttt != text_ttt_ || text_response_sent_ >= text_response_.size())
            return reject(h, reject_reason::invalid_pdu_field);
        return send_text_part(itt, h.get(common_fields::lun));
    }
    // A new request (reserved TTT) starts over; a continued one goes on.
    if (!continues_request) text_request_.clear();
    text_response_.clear();
    text_response_sent_ = 0;
    text_ttt_ = reserved_tag;

    if (!gather_text_request(pdu)) return protocol_failure(h);
    if (h.get(text_request_fields::continue_)) return ask_for_more_text(itt);
    auto pairs = parse_text(text_request_);
    text_request_.clear();
    if (!pairs) return reject(h, reject_reason::protocol_error);

    text_pairs answers;
    answer_text_keys(*pairs, answers);
    // A new declaration of the initiator's segment length holds from now on.
    login_.parameters.initiator_max_recv_data_segment_length =
        negotiator_->parameters().initiator_max_recv_data_segment_length;
    text_response_ = serialize_text(answers);
    send_text_part(itt, h.get(common_fields::lun));
}

bool session::gather_text_request(const received_pdu& pdu) {
    if (text_request_.size() + pdu.data.size() > max_text_request) {
        text_request_.clear();
        return false;
    }
    text_request_.insert(text_request_.end(), pdu.data.begin(), pdu.data.end());
    return true;
}

void session::ask_for_more_text(std::uint32_t itt) {
    // More request text follows: an empty answer asks for it.
    text_ttt_ = new_transfer_tag();
    text_response_sent_ = 0;
    pdu_header r(opcode::text_response);
    r.set(common_fields::initiator_task_tag, itt);
    r.set(text_response_fields::target_transfer_tag, text_ttt_);
    fill_sequence_numbers(r, true);
    send(r);
}

void session::answer_text_keys(const text_pairs& pairs, text_pairs& answers) {
    for (const auto& [key, value] : pairs) {
        if (key == "SendTargets") {
            answer_send_targets(value, answers);
            continue;
        }
        auto a = negotiator_->answer(key, value, login_.type, negotiation_phase::full_feature);
        if (a) answers.emplace_back(key, std::move(*a));
    }
}

void session::answer_send_targets(const std::string& value, text_pairs& answers) {
    std::vector<disk_address> listed;
    if (value == "All") {
        // All targets in a discovery session only (RFC 7143 appendix C).
        if (login_.type != session_type::discovery) {
            answers.emplace_back("SendTargets", answer_reject);
            return;
        }
        listed = services_.registry.present();
    } else if (value.empty()) {
        if (login_.type == session_type::normal) listed.push_back(login_.disk);
    } else if (auto disk = services_.registry.find(value)) {
        listed.push_back(*disk);
    }
    const std::string address = target_address() + "," + std::to_string(1);
    for (auto disk : listed) {
        answers.emplace_back("TargetName", services_.registry.name_of(disk));
        answers.emplace_back("TargetAddress", address);
    }
}

void session::send_text_part(std::uint32_t itt, std::uint64_t lun_field) {
    const std::size_t limit = login_.parameters.initiator_max_recv_data_segment_length;
    const std::size_t length = std::min(limit, text_response_.size() - text_response_sent_);
    const bool last = text_response_sent_ + length == text_response_.size();
    pdu_header r(opcode::text_response);
    r.set(common_fields::final, last);
    r.set(text_response_fields::continue_, !last);
    r.set(common_fields::lun, lun_field);
    r.set(common_fields::initiator_task_tag, itt);
    if (!last) text_ttt_ = new_transfer_tag();
    r.set(text_response_fields::target_transfer_tag, last ? reserved_tag : text_ttt_);
    fill_sequence_numbers(r, true);
    auto part = std::span(text_response_).subspan(text_response_sent_, length);
    text_response_sent_ += length;
    send(r, part);
    if (last) {
        text_response_.clear();
        text_response_sent_ = 0;
        text_ttt_ = reserved_tag;
    }
}

std::string session::target_address() const {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    portal_address portal = services_.options.portal;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        char text[INET6_ADDRSTRLEN] = {};
        if (local.ss_family == AF_INET) {
            auto* a = reinterpret_cast<sockaddr_in*>(&local);
            ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
            portal = {text, ntohs(a->sin_port)};
        } else if (local.ss_family == AF_INET6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&local);
            ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
            portal = {text, ntohs(a->sin6_port)};
        }
    }
    return portal.to_string();
}

}  // namespace ostrel::iscsi
