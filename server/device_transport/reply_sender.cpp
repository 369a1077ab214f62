#include "server/device_transport/reply_sender.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/shared/hop_trace.h"

namespace ostrel::server::device_transport {
namespace {

std::size_t frame_size(const reply_record& record) {
    return sizeof record.header + (record.output != nullptr ? record.output->size() : 0);
}

}  // namespace

reply_sender::~reply_sender() {
    held_back_.store(false, std::memory_order_seq_cst);  // no thread to wake any more
    take_posted();
    drop_queued();
    for (reply_record* record : owned_) delete record;
}

reply_record* reply_sender::allocate(int holds, std::size_t charge) {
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
    record->header.magic = ostrel::transport::device_frames::reply_magic;
    record->output = nullptr;
    record->sent = 0;
    record->charge = charge;
    record->holds.store(holds, std::memory_order_relaxed);
    requests_in_flight_.fetch_add(1, std::memory_order_seq_cst);
    bytes_in_flight_.fetch_add(charge, std::memory_order_seq_cst);
    return record;
}

bool reply_sender::accepts_requests() noexcept {
    const auto within = [this] {
        return unsent_.load(std::memory_order_seq_cst) < resume_below_ &&
               requests_in_flight_.load(std::memory_order_seq_cst) < bounds_.requests &&
               bytes_in_flight_.load(std::memory_order_seq_cst) < bounds_.bytes;
    };
    if (within()) return true;
    held_back_.store(true, std::memory_order_seq_cst);
    if (!within()) return false;
    held_back_.store(false, std::memory_order_relaxed);
    return true;
}

void reply_sender::release(reply_record* record) noexcept {
    if (record->holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    record->ticket = {};  // the port's completion, and its output, may go now
    record->output = nullptr;
    requests_in_flight_.fetch_sub(1, std::memory_order_seq_cst);
    bytes_in_flight_.fetch_sub(record->charge, std::memory_order_seq_cst);
    if (held_back_.load(std::memory_order_seq_cst) && held_back_.exchange(false, std::memory_order_seq_cst))
        wake_thread();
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
    std::size_t written = 0;
    while (queue_head_ != nullptr) {
        const auto room = ring_.room();
        if (!room) {
            // The client scribbled over the ring's positions: it ends here.
            broken_.store(true, std::memory_order_release);
            drop_queued();
            wake_thread();
            return;
        }
        if (*room == 0) {
            blocked_.store(true, std::memory_order_release);
            break;
        }
        reply_record* record = queue_head_;
        std::uint64_t left = *room;
        const std::size_t before = record->sent;
        if (record->sent < sizeof record->header) {
            const std::uint64_t part = std::min<std::uint64_t>(left, sizeof record->header - record->sent);
            ring_.put(reinterpret_cast<const std::uint8_t*>(&record->header) + record->sent, part);
            record->sent += part;
            left -= part;
        }
        if (record->output != nullptr && record->sent >= sizeof record->header) {
            const std::size_t done = record->sent - sizeof record->header;
            const std::uint64_t part = std::min<std::uint64_t>(left, record->output->size() - done);
            ring_.put(record->output->data() + done, part);
            record->sent += part;
        }
        written += record->sent - before;
        if (record->sent == frame_size(*record)) {
            queue_head_ = record->next;
            if (queue_head_ == nullptr) queue_tail_ = nullptr;
            release(record);
        }
    }
    if (written != 0) {
        if (ring_.publish_written()) ostrel::transport::shared_rings::send_wake(socket_, cpu_hint_);
        ostrel::hop_trace::mark(ostrel::hop_trace::hop::reply_sent);
        const std::size_t before = unsent_.fetch_sub(written, std::memory_order_acq_rel);
        if (before >= resume_below_ && before - written < resume_below_) wake_thread();
    }
    if (blocked()) wake_thread();
}

void reply_sender::client_gone() noexcept {
    broken_.store(true, std::memory_order_release);
}

bool reply_sender::ask_for_room() noexcept {
    // The ring's position is the sending role's: a writer busy now decides.
    if (sending_.exchange(true, std::memory_order_seq_cst)) return false;
    const bool room = ring_.announce_waiting_for_room();
    sending_.store(false, std::memory_order_seq_cst);
    return !room && posted_.load(std::memory_order_seq_cst) == nullptr;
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

}  // namespace ostrel::server::device_transport
