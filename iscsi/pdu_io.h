// Reading and writing whole PDUs on a connected socket, with the negotiated
// digests, and with every buffer bounded by the negotiated segment length.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <sys/uio.h>

#include "iscsi/pdu_header.h"
#include "iscsi/write_budget.h"

namespace ostrel::iscsi {

// Longest AHS a header can announce (TotalAHSLength is one byte of words).
inline constexpr std::size_t max_ahs_length = 255 * 4;

struct received_pdu {
    pdu_header header;
    std::span<const std::uint8_t> ahs;
    std::span<const std::uint8_t> data;  // without padding; valid until the next read
    bool data_digest_ok = true;
};

enum class receive_status {
    pdu,                  // one PDU in the out parameter
    would_block,          // no whole PDU yet
    closed,               // the peer closed between PDUs
    truncated,            // the peer closed inside a PDU
    header_digest_error,  // framing can no longer be trusted
    oversized,            // data segment longer than we accept; header in the out parameter
    failed,               // a socket error
};

class pdu_reader {
public:
    explicit pdu_reader(int fd);

    void set_digests(bool header, bool data) {
        header_digest_ = header;
        data_digest_ = data;
    }
    void set_max_data_segment_length(std::uint32_t n) { max_data_segment_ = n; }

    // Takes what the socket has without blocking and returns the next whole PDU.
    receive_status next(received_pdu& out);

private:
    bool buffered(std::size_t n) const { return end_ - begin_ >= n; }
    // Makes room for n bytes from begin_, then reads what is available.
    receive_status fill(std::size_t n);

    int fd_;
    bool header_digest_ = false;
    bool data_digest_ = false;
    std::uint32_t max_data_segment_ = 8192;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t consumed_ = 0;  // bytes of the PDU last returned, released on the next call
};

// PDUs are queued and go out together at flush(), in one system call for
// as many as fit: answers that complete together cost one send, and the
// peer one wake-up.
class pdu_writer {
public:
    explicit pdu_writer(int fd) : fd_(fd) {}

    void set_digests(bool header, bool data) {
        header_digest_ = header;
        data_digest_ = data;
    }

    // Queues one PDU: sets its DataSegmentLength from the data (and the
    // optional prefix sent before it, for SenseLength), pads and digests it.
    // Header, prefix and data are copied.
    void queue(pdu_header& header, std::span<const std::uint8_t> data = {}, std::span<const std::uint8_t> prefix = {});
    // As queue(), but the data is not copied: it lies in a buffer given to
    // hold(), which lives until the flush.
    void queue_held(pdu_header& header, std::span<const std::uint8_t> data);
    // Keeps a buffer, and the room it takes in a budget, until the next
    // flush has sent it; its bytes stay where they are.
    std::span<const std::uint8_t> hold(std::vector<std::uint8_t> buffer, write_reservation room = {});

    // How long a flush that waits for room may take in all, however the
    // peer reads (a trickle of progress does not extend it); none: no bound.
    void set_send_timeout(std::chrono::milliseconds t) { send_timeout_ = t; }

    enum class flush_result {
        sent,     // everything queued is out
        pending,  // without waiting for room: the socket is full, the rest stays queued
        failed,   // the connection failed, the queue is dropped; the caller closes it
    };
    // Sends everything queued, waiting for room in the socket (within the
    // send time-out) unless told not to.
    flush_result flush(bool wait_for_room);
    // Waits for room: true when everything went out.
    bool flush() { return flush(true) == flush_result::sent; }
    // Bytes queued and not yet sent.
    std::size_t queued_bytes() const { return queued_bytes_; }

    // queue(), then flush().
    bool send(pdu_header& header, std::span<const std::uint8_t> data = {}, std::span<const std::uint8_t> prefix = {});

private:
    // A run of bytes to send: in copied_ at an offset (the vector may move
    // as it grows), or somewhere that lives until the flush.
    struct piece {
        const std::uint8_t* outside = nullptr;
        std::size_t offset = 0;
        std::size_t length = 0;
    };
    void queue_pdu(pdu_header& header, std::span<const std::uint8_t> prefix, std::span<const std::uint8_t> data,
                   bool copy_data);
    void append_copy(std::span<const std::uint8_t> bytes);
    void append_outside(std::span<const std::uint8_t> bytes);
    void clear();

    int fd_;
    bool header_digest_ = false;
    bool data_digest_ = false;
    std::vector<std::uint8_t> copied_;
    std::vector<piece> pieces_;
    struct held_buffer {
        std::vector<std::uint8_t> bytes;
        write_reservation room;
    };
    std::vector<held_buffer> held_;
    std::chrono::milliseconds send_timeout_{-1};
    std::vector<iovec> iov_;  // built at the flush, kept for its capacity
    // Where the bytes not yet sent begin, after a flush that did not wait.
    std::size_t first_unsent_ = 0;  // a piece
    std::size_t unsent_from_ = 0;   // a byte of that piece
    std::size_t queued_bytes_ = 0;
};

}  // namespace ostrel::iscsi
