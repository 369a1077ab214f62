#include "server/device_transport/reply_sender.h"
#include "platform/transport/hop_trace.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel_host {
namespace {

// Replies gathered into one sendmsg: a header and an output each.
constexpr std::size_t records_per_write = 32;

std::size_t frame_size(const reply_record& record) {
    return sizeof record.header + (record.output != nullptr ? record.output->size() : 0);
}

}  // namespace

reply_sender::~reply_sender() {
    take_posted();
    drop_queued();
    for (reply_record* record : owned_) delete record;
}

reply_record* reply_sender::allocate(int holds) {
    if (pool_ == nullptr) pool_ = released_.exchange(nullptr, std::memory_order_acquire);
    reply_record* record;
    if (pool_ != nullptr) {
        record = pool_;
        pool_ = record->next;
    } else {
        record = new reply_record;
        owned_.push_back(record);
    }
    record->next = nullptr;
    record->header = {};
    record->header.magic = device_frames::reply_magic;
    record->output = nullptr;
    record->sent = 0;
    record->holds.store(holds, std::memory_order_relaxed);
    return record;
}

void reply_sender::release(reply_record* record) noexcept {
    if (record->holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    record->ticket = {};  // the port's completion, and its output, may go now
    record->output = nullptr;
    reply_record* head = released_.load(std::memory_order_relaxed);
    do {
        record->next = head;
    } while (!released_.compare_exchange_weak(head, record, std::memory_order_release, std::memory_order_relaxed));
}

void reply_sender::post(reply_record* record, bool defer) noexcept {
    unsent_.fetch_add(frame_size(*record), std::memory_order_acq_rel);
    reply_record* head = posted_.load(std::memory_order_relaxed);
    do {
        record->next = head;
    } while (!posted_.compare_exchange_weak(head, record, std::memory_order_seq_cst, std::memory_order_relaxed));
    if (!defer) flush();
}

void reply_sender::flush() noexcept {
    for (;;) {
        // Whoever holds the role looks at the posted list again after
        // letting go of it, so a reply posted meanwhile is never stranded.
        if (sending_.exchange(true, std::memory_order_seq_cst)) return;
        take_posted();
        write_queued();
        // Sequentially consistent, this store and the load after it: a
        // poster pushes, then tries the role; the holder lets go, then looks.
        // One of the two must see the other.
        sending_.store(false, std::memory_order_seq_cst);
        if (posted_.load(std::memory_order_seq_cst) == nullptr || blocked() || broken()) return;
    }
}

void reply_sender::take_posted() noexcept {
    reply_record* newest = posted_.exchange(nullptr, std::memory_order_acquire);
    reply_record* oldest = nullptr;
    while (newest != nullptr) {
        reply_record* next = newest->next;
        newest->next = oldest;
        oldest = newest;
        newest = next;
    }
    if (oldest == nullptr) return;
    if (queue_tail_ != nullptr)
        queue_tail_->next = oldest;
    else
        queue_head_ = oldest;
    while (oldest->next != nullptr) oldest = oldest->next;
    queue_tail_ = oldest;
}

void reply_sender::write_queued() noexcept {
    if (broken()) {
        drop_queued();
        return;
    }
    blocked_.store(false, std::memory_order_release);
    while (queue_head_ != nullptr) {
        iovec parts[records_per_write * 2];
        std::size_t count = 0;
        for (reply_record* record = queue_head_; record != nullptr && count + 2 <= std::size(parts);
             record = record->next) {
            std::size_t skip = record->sent;
            auto* header = reinterpret_cast<std::uint8_t*>(&record->header);
            if (skip < sizeof record->header) {
                parts[count++] = {header + skip, sizeof record->header - skip};
                skip = 0;
            } else {
                skip -= sizeof record->header;
            }
            if (record->output != nullptr && skip < record->output->size())
                parts[count++] = {const_cast<std::uint8_t*>(record->output->data()) + skip,
                                  record->output->size() - skip};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = count;
        ssize_t written = sendmsg(socket_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                blocked_.store(true, std::memory_order_release);
                wake_thread();
                return;
            }
            broken_.store(true, std::memory_order_release);
            drop_queued();
            return;
        }
        hop_trace::mark(hop_trace::hop::reply_sent);
        auto left = static_cast<std::size_t>(written);
        const std::size_t before = unsent_.fetch_sub(left, std::memory_order_acq_rel);
        if (before >= resume_below_ && before - left < resume_below_) wake_thread();
        while (left > 0) {
            reply_record* record = queue_head_;
            const std::size_t remaining = frame_size(*record) - record->sent;
            if (left < remaining) {
                record->sent += left;
                break;
            }
            left -= remaining;
            queue_head_ = record->next;
            if (queue_head_ == nullptr) queue_tail_ = nullptr;
            release(record);
        }
    }
}

void reply_sender::wake_thread() noexcept {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t woken = write(wake_fd_, &one, sizeof one);
}

void reply_sender::drop_queued() noexcept {
    while (reply_record* record = queue_head_) {
        queue_head_ = record->next;
        unsent_.fetch_sub(frame_size(*record) - record->sent, std::memory_order_acq_rel);
        release(record);
    }
    queue_tail_ = nullptr;
}

}  // namespace ostrel_host
