#include "tests/fuzz/initiator_wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "iscsi/crc32c.h"
#include "tests/fuzz/fuzz_check.h"

namespace ostrel::iscsi::fuzzing {
namespace {

void append_digest(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> covered, bool spoil) {
    std::uint32_t d = crc32c(covered);
    if (spoil) d ^= 1;
    // Digests travel in little-endian order (RFC 7143 11.1, as CRC32C is defined).
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(d >> (8 * i)));
}

std::uint32_t load_le32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace

bool initiator_wire::send(pdu_header h, std::span<const std::uint8_t> data, std::span<const std::uint8_t> ahs,
                          bool spoil_header_digest, bool spoil_data_digest) {
    h.set(common_fields::total_ahs_length, static_cast<std::uint8_t>(padded_length(ahs.size()) / 4));
    h.set(common_fields::data_segment_length, static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> out(h.bytes.begin(), h.bytes.end());
    out.insert(out.end(), ahs.begin(), ahs.end());
    out.resize(basic_header_length + padded_length(ahs.size()), 0);
    if (header_digest) append_digest(out, std::span(out), spoil_header_digest);
    const std::size_t data_start = out.size();
    out.insert(out.end(), data.begin(), data.end());
    out.resize(data_start + padded_length(data.size()), 0);
    if (data_digest && !data.empty())
        append_digest(out, std::span(out).subspan(data_start), spoil_data_digest);
    return send_bytes(out);
}

bool initiator_wire::send_bytes(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

bool initiator_wire::read_exact(std::uint8_t* p, std::size_t n, std::chrono::steady_clock::time_point deadline,
                                bool& closed) {
    std::size_t got = 0;
    while (got < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) {
            partial_.insert(partial_.end(), p, p + got);
            return false;
        }
        const auto r = ::recv(fd_, p + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            closed = true;
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

initiator_wire::outcome initiator_wire::receive(target_pdu& out, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool closed = false;
    // A PDU begun earlier is finished first.
    std::vector<std::uint8_t> bytes = std::move(partial_);
    partial_.clear();
    auto need = [&](std::size_t total) {
        if (bytes.size() >= total) return true;
        const std::size_t have = bytes.size();
        bytes.resize(total);
        if (read_exact(bytes.data() + have, total - have, deadline, closed)) return true;
        bytes.resize(have);
        partial_.insert(partial_.begin(), bytes.begin(), bytes.end());
        return false;
    };
    if (!need(basic_header_length)) {
        FUZZ_CHECK(!closed || partial_.empty());  // the target never ends inside a PDU it sends
        return closed ? outcome::closed : outcome::nothing_yet;
    }
    std::copy_n(bytes.begin(), basic_header_length, out.header.bytes.begin());
    const std::size_t ahs = out.header.get(common_fields::total_ahs_length) * 4u;
    const std::size_t segment = out.header.get(common_fields::data_segment_length);
    std::size_t total = basic_header_length + ahs + (header_digest ? digest_length : 0);
    const std::size_t data_start = total;
    total += padded_length(segment) + (data_digest && segment ? digest_length : 0);
    if (!need(total)) {
        FUZZ_CHECK(!closed);
        return outcome::nothing_yet;
    }
    if (header_digest)
        FUZZ_CHECK(load_le32(&bytes[basic_header_length + ahs]) ==
                   crc32c(std::span(bytes).first(basic_header_length + ahs)));
    if (data_digest && segment)
        FUZZ_CHECK(load_le32(&bytes[data_start + padded_length(segment)]) ==
                   crc32c(std::span(bytes).subspan(data_start, padded_length(segment))));
    out.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(data_start),
                    bytes.begin() + static_cast<std::ptrdiff_t>(data_start + segment));
    return outcome::pdu;
}

}  // namespace ostrel::iscsi::fuzzing
