#include "tests/iscsi/raw_initiator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

#include "tests/iscsi/pdu_framing.h"

namespace ostrel::iscsi::testing {

raw_initiator::raw_initiator(std::uint16_t port, const char* source)
    : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (source) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        if (fd_ < 0 || ::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0)
            throw std::runtime_error("cannot bind the initiator's source address");
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        throw std::runtime_error("cannot connect to the front end");
}

raw_initiator::~raw_initiator() { ::close(fd_); }

void raw_initiator::send_bytes(std::span<const std::uint8_t> bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;  // the target may close first: the test looks at what it answered
        sent += static_cast<std::size_t>(n);
    }
}

void raw_initiator::finish_sending() { ::shutdown(fd_, SHUT_WR); }

void raw_initiator::send(pdu_header h, std::span<const std::uint8_t> data, bool spoil_header_digest,
                         bool spoil_data_digest, std::span<const std::uint8_t> ahs) {
    send_bytes(frame(h, data, spoil_header_digest, spoil_data_digest, ahs));
}

std::vector<std::uint8_t> raw_initiator::frame(pdu_header h, std::span<const std::uint8_t> data,
                                               bool spoil_header_digest, bool spoil_data_digest,
                                               std::span<const std::uint8_t> ahs) const {
    return frame_pdu(h, data, ahs, {header_digest, data_digest}, spoil_header_digest, spoil_data_digest);
}

bool raw_initiator::read_exact(std::uint8_t* p, std::size_t n, std::chrono::steady_clock::time_point deadline,
                               bool& closed) {
    std::size_t got = 0;
    while (got < n) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t r = ::recv(fd_, p + got, n - got, 0);
        if (r <= 0) {
            closed = true;
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

bool raw_initiator::read_and_drop(std::size_t n, std::chrono::milliseconds limit) {
    std::vector<std::uint8_t> sink(n);
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(limit.count())) <= 0) return true;
    return ::recv(fd_, sink.data(), n, MSG_DONTWAIT) != 0;
}

bool raw_initiator::wait_readable(std::chrono::milliseconds limit) {
    pollfd pfd{fd_, POLLIN, 0};
    return ::poll(&pfd, 1, static_cast<int>(limit.count())) > 0;
}

std::optional<raw_pdu> raw_initiator::receive(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    raw_pdu pdu;
    bool closed = false;
    if (!read_exact(pdu.header.bytes.data(), basic_header_length, deadline, closed)) {
        if (!closed) ADD_FAILURE() << "no PDU from the target in time";
        return std::nullopt;
    }
    const digests used{header_digest, data_digest};
    const pdu_layout layout = layout_of(pdu.header, used);
    std::vector<std::uint8_t> bytes(pdu.header.bytes.begin(), pdu.header.bytes.end());
    bytes.resize(layout.total);
    if (layout.total > basic_header_length &&
        !read_exact(bytes.data() + basic_header_length, layout.total - basic_header_length, deadline, closed))
        return std::nullopt;
    // What the target sends must carry right digests too.
    EXPECT_TRUE(header_digest_right(bytes, layout, used)) << "header digest";
    EXPECT_TRUE(data_digest_right(bytes, layout, used)) << "data digest";
    pdu.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(layout.data_start),
                    bytes.begin() + static_cast<std::ptrdiff_t>(layout.data_start + layout.data));
    // StatSN is in the same place in every PDU that carries one.
    exp_stat_sn_ = pdu.header.get(target_sequence_fields::stat_sn) + 1;
    return pdu;
}

bool raw_initiator::wait_closed(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::uint8_t sink[4096];
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t r = ::recv(fd_, sink, sizeof sink, 0);
        if (r <= 0) return true;
    }
}

bool raw_initiator::closed_now() {
    std::uint8_t sink[4096];
    for (;;) {
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, 0) <= 0) return false;
        if (::recv(fd_, sink, sizeof sink, MSG_DONTWAIT) <= 0) return true;
    }
}

raw_pdu raw_initiator::login(const std::string& target_name, const text_pairs& keys,
                             std::span<const std::uint8_t> same_segment) {
    pdu_header h(opcode::login_request);
    namespace f = login_request_fields;
    h.set(common_fields::immediate, true);
    h.set(f::transit, true);
    h.set(f::current_stage, static_cast<std::uint8_t>(login_stage::security_negotiation));
    h.set(f::next_stage, static_cast<std::uint8_t>(login_stage::full_feature_phase));
    // Each client its own ISID: the same one would reinstate (end) the
    // session of another client.
    static std::atomic<std::uint16_t> next_qualifier{1};
    const std::uint16_t qualifier = next_qualifier++;
    const std::uint8_t isid[isid_length] = {0x80, 0x12, 0x34, 0x56, static_cast<std::uint8_t>(qualifier >> 8),
                                            static_cast<std::uint8_t>(qualifier)};
    h.set(f::isid, isid);
    h.set(common_fields::initiator_task_tag, 0x1000);
    h.set(f::cmd_sn, cmd_sn_);
    text_pairs all{{"InitiatorName", "iqn.2026-12.local.test:raw"},
                   {"SessionType", target_name.empty() ? "Discovery" : "Normal"},
                   {"AuthMethod", "None"}};
    if (!target_name.empty()) all.emplace_back("TargetName", target_name);
    all.insert(all.end(), keys.begin(), keys.end());
    const bool want_header_digest = header_digest, want_data_digest = data_digest;
    header_digest = data_digest = false;
    auto request = frame(h, serialize_text(all));
    request.insert(request.end(), same_segment.begin(), same_segment.end());
    send_bytes(request);
    auto reply = receive();
    if (!reply) throw std::runtime_error("login: no response");
    auto answers = parse_text(reply->data).value_or(text_pairs{});
    for (auto& [k, v] : answers) {
        if (k == "HeaderDigest") header_digest = want_header_digest && v == "CRC32C";
        if (k == "DataDigest") data_digest = want_data_digest && v == "CRC32C";
    }
    return *reply;
}

int raw_initiator::command_status(std::uint32_t itt) {
    for (;;) {
        auto pdu = receive();
        if (!pdu) return -1;
        if (pdu->header.op() == opcode::scsi_response) return pdu->header.get(scsi_response_fields::status);
        if (pdu->header.op() == opcode::data_in && pdu->header.get(data_in_fields::status_present))
            return pdu->header.get(data_in_fields::status);
        EXPECT_EQ(pdu->header.op(), opcode::data_in) << "opcode " << int(pdu->header.op());
        if (pdu->header.op() != opcode::data_in) return -2;
        EXPECT_EQ(pdu->header.get(common_fields::initiator_task_tag), itt);
    }
}

pdu_header raw_initiator::scsi_command(std::uint32_t itt, std::span<const std::uint8_t> cdb,
                                       std::uint32_t expected_length, bool read, bool write, bool final) {
    pdu_header h(opcode::scsi_command);
    namespace f = scsi_command_fields;
    h.set(common_fields::final, final);
    h.set(f::read, read);
    h.set(f::write, write);
    h.set(f::attribute, static_cast<std::uint8_t>(task_attribute::simple));
    h.set(common_fields::initiator_task_tag, itt);
    h.set(f::expected_data_transfer_length, expected_length);
    h.set(f::cmd_sn, take_cmd_sn());
    h.set(f::exp_stat_sn, exp_stat_sn_);
    h.set(f::cdb, cdb.first(std::min<std::size_t>(cdb.size(), cdb_field_length)));
    return h;
}

pdu_header raw_initiator::nop_out(std::uint32_t itt) {
    pdu_header h(opcode::nop_out);
    h.set(common_fields::immediate, true);
    h.set(common_fields::final, true);
    h.set(common_fields::initiator_task_tag, itt);
    h.set(nop_out_fields::target_transfer_tag, reserved_tag);
    h.set(nop_out_fields::cmd_sn, cmd_sn_);
    h.set(nop_out_fields::exp_stat_sn, exp_stat_sn_);
    return h;
}

}  // namespace ostrel::iscsi::testing
