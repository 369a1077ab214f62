#include "tests/fuzz/initiator_wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tests/fuzz/fuzz_check.h"
#include "tests/iscsi/pdu_framing.h"

namespace ostrel::fuzz::testing {

using iscsi::testing::data_digest_right;
using iscsi::testing::digests;
using iscsi::testing::header_digest_right;

bool initiator_wire::send(pdu_header h, std::span<const std::uint8_t> data, std::span<const std::uint8_t> ahs,
                          bool spoil_header_digest, bool spoil_data_digest) {
    return send_bytes(iscsi::testing::frame_pdu(h, data, ahs, {header_digest, data_digest}, spoil_header_digest,
                                         spoil_data_digest));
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
    const digests used{header_digest, data_digest};
    const auto layout = iscsi::testing::layout_of(out.header, used);
    if (!need(layout.total)) {
        FUZZ_CHECK(!closed);
        return outcome::nothing_yet;
    }
    FUZZ_CHECK(header_digest_right(bytes, layout, used));
    FUZZ_CHECK(data_digest_right(bytes, layout, used));
    out.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(layout.data_start),
                    bytes.begin() + static_cast<std::ptrdiff_t>(layout.data_start + layout.data));
    return outcome::pdu;
}

}  // namespace ostrel::fuzz::testing
