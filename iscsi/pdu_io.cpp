#include "iscsi/pdu_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "iscsi/crc32c.h"

namespace ostrel::iscsi {
namespace {

constexpr std::size_t initial_buffer = 256 * 1024;
// The most pieces one sendmsg takes (IOV_MAX on Linux).
constexpr std::size_t max_iov_per_call = 1024;

// Digests travel least significant byte first (RFC 7143 appendix A.4 shows
// the CRC of 32 zero bytes, 0x8a9136aa, sent as aa 36 91 8a).
void store_digest(std::uint8_t* p, std::uint32_t crc) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(crc >> (8 * i));
}
std::uint32_t load_digest(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

}  // namespace

pdu_reader::pdu_reader(int fd) : fd_(fd), buffer_(initial_buffer) {}

receive_status pdu_reader::fill(std::size_t n) {
    if (buffer_.size() - begin_ < n) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
        if (buffer_.size() < n) buffer_.resize(n);
    }
    while (!buffered(n)) {
        ssize_t got = ::recv(fd_, buffer_.data() + end_, buffer_.size() - end_, MSG_DONTWAIT);
        if (got > 0) {
            end_ += static_cast<std::size_t>(got);
            continue;
        }
        if (got == 0) return end_ == begin_ ? receive_status::closed : receive_status::truncated;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return receive_status::would_block;
        return receive_status::failed;
    }
    return receive_status::pdu;
}

receive_status pdu_reader::next(received_pdu& out) {
    begin_ += consumed_;
    consumed_ = 0;
    if (begin_ == end_) begin_ = end_ = 0;

    if (auto s = fill(basic_header_length); s != receive_status::pdu) return s;
    std::memcpy(out.header.bytes.data(), buffer_.data() + begin_, basic_header_length);
    const std::size_t ahs_length = std::size_t{out.header.get(common_fields::total_ahs_length)} * 4;
    const std::size_t data_length = out.header.get(common_fields::data_segment_length);
    if (data_length > max_data_segment_) return receive_status::oversized;

    const std::size_t header_total = basic_header_length + ahs_length + (header_digest_ ? digest_length : 0);
    const std::size_t data_total =
        data_length == 0 ? 0 : padded_length(data_length) + (data_digest_ ? digest_length : 0);
    if (auto s = fill(header_total + data_total); s != receive_status::pdu) return s;

    const std::uint8_t* p = buffer_.data() + begin_;
    if (header_digest_) {
        std::uint32_t crc = crc32c({p, basic_header_length + ahs_length});
        if (crc != load_digest(p + basic_header_length + ahs_length)) return receive_status::header_digest_error;
    }
    out.ahs = {p + basic_header_length, ahs_length};
    const std::uint8_t* data = p + header_total;
    out.data = {data, data_length};
    out.data_digest_ok = true;
    if (data_digest_ && data_length > 0) {
        std::uint32_t crc = crc32c({data, padded_length(data_length)});
        out.data_digest_ok = crc == load_digest(data + padded_length(data_length));
    }
    consumed_ = header_total + data_total;
    return receive_status::pdu;
}

void pdu_writer::append_copy(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    // Runs of copied bytes that follow each other are one piece.
    if (!pieces_.empty() && !pieces_.back().outside && pieces_.back().offset + pieces_.back().length == copied_.size())
        pieces_.back().length += bytes.size();
    else
        pieces_.push_back({nullptr, copied_.size(), bytes.size()});
    copied_.insert(copied_.end(), bytes.begin(), bytes.end());
    queued_bytes_ += bytes.size();
}

void pdu_writer::append_outside(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    pieces_.push_back({bytes.data(), 0, bytes.size()});
    queued_bytes_ += bytes.size();
}

void pdu_writer::queue_pdu(pdu_header& header, std::span<const std::uint8_t> prefix,
                           std::span<const std::uint8_t> data, bool copy_data) {
    const std::size_t data_length = prefix.size() + data.size();
    header.set(common_fields::data_segment_length, static_cast<std::uint32_t>(data_length));
    header.set(common_fields::total_ahs_length, 0);

    static constexpr std::uint8_t zeros[4] = {};
    const std::size_t pad = padded_length(data_length) - data_length;
    std::uint8_t digest[digest_length];

    append_copy(header.bytes);
    if (header_digest_) {
        store_digest(digest, crc32c(header.bytes));
        append_copy(digest);
    }
    if (data_length == 0) return;
    append_copy(prefix);
    if (copy_data)
        append_copy(data);
    else
        append_outside(data);
    append_copy({zeros, pad});
    if (data_digest_) {
        std::uint32_t state = crc32c_update(crc32c_begin, prefix);
        state = crc32c_update(state, data);
        state = crc32c_update(state, {zeros, pad});
        store_digest(digest, crc32c_end(state));
        append_copy(digest);
    }
}

void pdu_writer::queue(pdu_header& header, std::span<const std::uint8_t> data, std::span<const std::uint8_t> prefix) {
    queue_pdu(header, prefix, data, true);
}

void pdu_writer::queue_held(pdu_header& header, std::span<const std::uint8_t> data) {
    queue_pdu(header, {}, data, false);
}

std::span<const std::uint8_t> pdu_writer::hold(std::vector<std::uint8_t> buffer, write_reservation room) {
    // A vector's bytes stay put when the vector itself moves.
    held_.push_back({std::move(buffer), std::move(room)});
    return held_.back().bytes;
}

void pdu_writer::clear() {
    copied_.clear();
    pieces_.clear();
    held_.clear();
    first_unsent_ = 0;
    unsent_from_ = 0;
    queued_bytes_ = 0;
}

pdu_writer::flush_result pdu_writer::flush(bool wait_for_room) {
    const auto deadline = std::chrono::steady_clock::now() + send_timeout_;
    while (first_unsent_ < pieces_.size()) {
        // Built afresh each call: copied_ may have moved since the last.
        iov_.clear();
        for (std::size_t i = first_unsent_; i < pieces_.size() && iov_.size() < max_iov_per_call; ++i) {
            const piece& p = pieces_[i];
            const std::uint8_t* base = p.outside ? p.outside : copied_.data() + p.offset;
            const std::size_t skip = i == first_unsent_ ? unsent_from_ : 0;
            iov_.push_back({const_cast<std::uint8_t*>(base + skip), p.length - skip});
        }
        msghdr msg{};
        msg.msg_iov = iov_.data();
        msg.msg_iovlen = iov_.size();
        ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!wait_for_room) return flush_result::pending;
                // The time-out is on the whole flush, not on each wait: a
                // peer that reads a little now and then is still too slow.
                int wait_ms = -1;
                if (send_timeout_.count() >= 0) {
                    const auto left =
                        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
                    if (left.count() <= 0) {
                        clear();
                        return flush_result::failed;
                    }
                    wait_ms = static_cast<int>(left.count());
                }
                pollfd p{fd_, POLLOUT, 0};
                if (::poll(&p, 1, wait_ms) < 0 && errno != EINTR) {
                    clear();
                    return flush_result::failed;
                }
                continue;
            }
            clear();
            return flush_result::failed;  // the connection failed, or was shut down
        }
        auto left = static_cast<std::size_t>(sent);
        queued_bytes_ -= left;
        while (left > 0) {
            const std::size_t rest = pieces_[first_unsent_].length - unsent_from_;
            if (left < rest) {
                unsent_from_ += left;
                break;
            }
            left -= rest;
            ++first_unsent_;
            unsent_from_ = 0;
        }
    }
    clear();
    return flush_result::sent;
}

bool pdu_writer::send(pdu_header& header, std::span<const std::uint8_t> data, std::span<const std::uint8_t> prefix) {
    queue(header, data, prefix);
    return flush();
}

}  // namespace ostrel::iscsi
