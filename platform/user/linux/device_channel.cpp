#include "platform/user/linux/device_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>

#include "platform/transport/hop_trace.h"
#include "platform/user/linux/event_object.h"

namespace platform_user {
namespace {

using device_frames::reply_header;
using device_frames::request_header;

// Replies are read through this buffer, so that many small ones cost one
// system call; an output at least direct_read_threshold long is read
// straight into the caller's buffer once the buffer has given what it holds.
constexpr std::size_t staging_size = 64 * 1024;
constexpr std::size_t direct_read_threshold = 16 * 1024;

// The request id is the slot's index + 1 and its generation, so that a reply
// naming a slot that has since been reused is recognised.
std::uint64_t make_id(std::uint32_t index, std::uint32_t generation) {
    return (std::uint64_t{generation} << 32) | (std::uint64_t{index} + 1);
}

bool several_cpus() {
    static const bool several = [] {
        cpu_set_t allowed;
        return sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 1;
    }();
    return several;
}

// Completions of requests without an event, process-wide, and how many of
// them this thread had seen when it last looked. A thread that is about to
// block without the reader role, and has missed one since, looks at its
// OVERLAPPED again instead of sleeping through the wake-up it missed.
std::atomic<std::uint64_t> eventless_completions{0};
thread_local std::uint64_t eventless_seen = 0;

}  // namespace

device_channel::device_channel(int socket) : socket_(socket), staging_(new std::uint8_t[staging_size]) {
    int flags = fcntl(socket_, F_GETFL);
    if (flags >= 0) fcntl(socket_, F_SETFL, flags | O_NONBLOCK);
}

device_channel::~device_channel() { ::close(socket_); }

// ---- requests ----

std::uint64_t device_channel::allocate_locked(completion_target target) {
    std::uint32_t index;
    if (!free_slots_.empty()) {
        index = free_slots_.back();
        free_slots_.pop_back();
    } else {
        index = static_cast<std::uint32_t>(slots_.size());
        slots_.emplace_back();
    }
    request_slot& slot = slots_[index];
    slot.in_use = true;
    slot.target = std::move(target);
    ++in_flight_;
    return make_id(index, slot.generation);
}

device_channel::request_slot* device_channel::find_locked(std::uint64_t id) {
    const std::uint64_t position = id & 0xFFFFFFFFu;
    if (position == 0 || position > slots_.size()) return nullptr;
    request_slot& slot = slots_[position - 1];
    if (!slot.in_use || slot.generation != static_cast<std::uint32_t>(id >> 32)) return nullptr;
    return &slot;
}

void device_channel::finish(std::uint64_t id, ntstatus status, std::uint64_t information) noexcept {
    completion_target target;
    {
        std::lock_guard guard(lock_);
        request_slot* slot = find_locked(id);
        if (slot == nullptr) return;  // finished already
        target = std::move(slot->target);
        slot->target = {};
        slot->in_use = false;
        if (++slot->generation == 0) slot->generation = 1;
        free_slots_.push_back(static_cast<std::uint32_t>((id & 0xFFFFFFFFu) - 1));
        --in_flight_;
    }
    target.overlapped->InternalHigh = static_cast<ULONG_PTR>(information);
    // Internal last: whoever sees it leave STATUS_PENDING sees the rest, and
    // may reuse the OVERLAPPED at once.
    __atomic_store_n(&target.overlapped->Internal, ULONG_PTR{status}, __ATOMIC_RELEASE);
    if (target.event != nullptr) {
        target.event->set();
        return;
    }
    // Without an event the waiter watches the OVERLAPPED itself: every
    // thread blocking on this handle looks again (see before_block).
    eventless_completions.fetch_add(1, std::memory_order_release);
    std::lock_guard guard(lock_);
    for (thread_context* thread : blocked_) thread->wake();
}

void device_channel::fail_all(ntstatus status) noexcept {
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard guard(lock_);
        for (std::uint32_t index = 0; index < slots_.size(); ++index)
            if (slots_[index].in_use) ids.push_back(make_id(index, slots_[index].generation));
    }
    for (std::uint64_t id : ids) finish(id, status, 0);
}

ntstatus device_channel::send(DWORD code, const void* input, DWORD input_length, completion_target target) {
    LPOVERLAPPED overlapped = target.overlapped;
    const DWORD output_length = target.output_length;
    std::uint64_t id;
    {
        std::lock_guard guard(lock_);
        if (ended_) return nt::device_not_connected;
        overlapped->InternalHigh = 0;
        __atomic_store_n(&overlapped->Internal, ULONG_PTR{STATUS_PENDING}, __ATOMIC_RELEASE);
        id = allocate_locked(std::move(target));
    }
    thread_context::current().join(shared_from_this());

    const request_header header{device_frames::request_magic, code, id, input_length, output_length};
    bool written;
    {
        std::lock_guard guard(write_lock_);
        written = write_frame(header, input);
    }
    if (!written) {
        {
            std::lock_guard guard(lock_);
            ended_ = true;
        }
        // Failed at once, as a request on a vanished device is; a reader
        // that saw the end first may have finished it already.
        finish(id, nt::device_not_connected, 0);
        return nt::device_not_connected;
    }
    hop_trace::mark(hop_trace::hop::request_sent);
    return nt::pending;
}

// ---- writing ----

bool device_channel::write_frame(const request_header& header, const void* input) noexcept {
    iovec parts[2] = {{const_cast<request_header*>(&header), sizeof header},
                      {const_cast<void*>(input), header.input_length}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = header.input_length != 0 ? 2 : 1;
    for (;;) {
        ssize_t sent = sendmsg(socket_, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN && wait_writable()) continue;
            return false;
        }
        // Skip what went out; a frame is sent whole before the next one.
        auto left = static_cast<std::size_t>(sent);
        while (message.msg_iovlen > 0 && left >= message.msg_iov[0].iov_len) {
            left -= message.msg_iov[0].iov_len;
            ++message.msg_iov;
            --message.msg_iovlen;
        }
        if (message.msg_iovlen == 0) return true;
        message.msg_iov[0].iov_base = static_cast<std::uint8_t*>(message.msg_iov[0].iov_base) + left;
        message.msg_iov[0].iov_len -= left;
    }
}

// Waits until the socket takes more. Meanwhile this thread reads the replies
// if no other thread is reading them: the host may be waiting for its
// replies to drain before it reads on.
bool device_channel::wait_writable() noexcept {
    thread_context& self = thread_context::current();
    for (;;) {
        const bool reading = take_role(self);
        pollfd watched{socket_, static_cast<short>(POLLOUT | (reading ? POLLIN : 0)), 0};
        int ready = poll(&watched, 1, -1);
        if (reading) {
            if (ready > 0 && (watched.revents & (POLLIN | POLLHUP | POLLERR)) != 0) read_replies();
            release_role(self);
        }
        if (ready < 0 && errno != EINTR) return false;
        if (ready > 0 && (watched.revents & POLLOUT) != 0) return true;
        if (ready > 0 && (watched.revents & (POLLHUP | POLLERR)) != 0) return false;
    }
}

// ---- the reader role ----

bool device_channel::take_role(thread_context& thread) {
    std::lock_guard guard(lock_);
    if (reader_ != nullptr && reader_ != &thread) return false;
    reader_ = &thread;
    return true;
}

void device_channel::release_role(thread_context& thread) noexcept {
    std::lock_guard guard(lock_);
    if (reader_ != &thread) return;
    reader_ = nullptr;
    // A thread still blocking takes the role over when it wakes.
    if (!blocked_.empty()) blocked_.back()->wake();
}

block_participant::interest device_channel::before_block(thread_context& thread) noexcept {
    std::unique_lock guard(lock_);
    if (!wants_reading_locked()) return over_ ? interest::leave : interest::skip;
    if (reader_ == nullptr || reader_ == &thread) {
        reader_ = &thread;
        guard.unlock();
        poll_briefly(thread);
        return interest::watch;
    }
    blocked_.push_back(&thread);
    const std::uint64_t completions = eventless_completions.load(std::memory_order_acquire);
    if (completions != eventless_seen) {
        eventless_seen = completions;
        thread.wake();  // the coming block returns at once
    }
    return interest::skip;
}

// As the reader, before the thread sleeps: a reply that is about to come is
// read without the thread falling asleep and being woken again.
void device_channel::poll_briefly(thread_context& thread) noexcept {
    if (!several_cpus()) return;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(device_frames::busy_poll_microseconds);
    while (!thread.has_ready_work()) {
        pollfd readable{socket_, POLLIN, 0};
        if (poll(&readable, 1, 0) > 0) {
            read_replies();  // what it completes wakes the coming block at once
            return;
        }
        if (std::chrono::steady_clock::now() >= until) return;
    }
}

void device_channel::after_block(thread_context& thread, bool readable) noexcept {
    eventless_seen = eventless_completions.load(std::memory_order_acquire);
    bool reading;
    {
        std::lock_guard guard(lock_);
        reading = reader_ == &thread;
        if (!reading) {
            auto found = std::find(blocked_.begin(), blocked_.end(), &thread);
            if (found != blocked_.end()) blocked_.erase(found);
        }
    }
    if (!reading) return;
    if (readable) read_replies();
    release_role(thread);
}

void device_channel::join_waiting_thread() {
    eventless_seen = eventless_completions.load(std::memory_order_acquire);
    thread_context& self = thread_context::current();
    self.join(shared_from_this());
    if (take_role(self)) {
        read_replies();
        release_role(self);
    }
}

void device_channel::close() noexcept {
    {
        std::lock_guard guard(lock_);
        closed_ = true;
        ended_ = true;
        if (over_) return;
    }
    // The host sees the end once it has read every request sent before;
    // it cleans the file object up, sends the answers that the clean-up
    // gave, and ends its side. This thread reads like any other that waits.
    shutdown(socket_, SHUT_WR);
    thread_context& self = thread_context::current();
    self.join(shared_from_this());
    for (;;) {
        {
            std::lock_guard guard(lock_);
            if (over_) return;
        }
        self.wait(&over_event_, INFINITE, false);
    }
}

// ---- reading ----

void device_channel::connection_ended() noexcept {
    bool closed;
    {
        std::lock_guard guard(lock_);
        ended_ = true;
        over_ = true;
        closed = closed_;
    }
    have_header_ = false;
    staged_begin_ = staged_end_ = 0;
    // The host answers everything before it ends a connection it cleaned up;
    // what is left was lost with a host that went away.
    fail_all(closed ? nt::cancelled : nt::device_not_connected);
    over_event_.set();
}

void device_channel::read_replies() noexcept {
    for (;;) {
        {
            std::lock_guard guard(lock_);
            // Nothing to read for: what arrives now is read by the next waiter.
            if (!wants_reading_locked()) return;
        }
        if (!have_header_ && staged_end_ - staged_begin_ >= sizeof(reply_header)) {
            std::memcpy(&header_, staging_.get() + staged_begin_, sizeof header_);
            staged_begin_ += sizeof header_;
            bool valid = header_.magic == device_frames::reply_magic;
            {
                std::lock_guard guard(lock_);
                request_slot* slot = valid ? find_locked(header_.id) : nullptr;
                valid = slot != nullptr && header_.output_length <= slot->target.output_length;
                payload_ = valid ? static_cast<std::uint8_t*>(slot->target.output) : nullptr;
            }
            if (!valid) {
                // A host that breaks the format is no host to go on with.
                shutdown(socket_, SHUT_RDWR);
                connection_ended();
                return;
            }
            have_header_ = true;
            payload_done_ = 0;
        }
        if (have_header_) {
            const std::size_t take =
                std::min<std::size_t>(header_.output_length - payload_done_, staged_end_ - staged_begin_);
            if (take != 0) std::memcpy(payload_ + payload_done_, staging_.get() + staged_begin_, take);
            staged_begin_ += take;
            payload_done_ += static_cast<std::uint32_t>(take);
            if (payload_done_ == header_.output_length) {
                have_header_ = false;
                hop_trace::mark(hop_trace::hop::reply_received);
                finish(header_.id, header_.status, header_.information);
                continue;
            }
        }

        // More bytes are needed: the buffer is empty, or holds part of a header.
        if (staged_begin_ == staged_end_) staged_begin_ = staged_end_ = 0;
        if (staged_begin_ != 0) {
            std::memmove(staging_.get(), staging_.get() + staged_begin_, staged_end_ - staged_begin_);
            staged_end_ -= staged_begin_;
            staged_begin_ = 0;
        }
        const std::size_t wanted = have_header_ ? header_.output_length - payload_done_ : 0;
        ssize_t got;
        do {
            if (have_header_ && wanted >= direct_read_threshold)
                got = recv(socket_, payload_ + payload_done_, wanted, 0);
            else
                got = recv(socket_, staging_.get() + staged_end_, staging_size - staged_end_, 0);
        } while (got < 0 && errno == EINTR);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (got <= 0) {
            connection_ended();
            return;
        }
        if (have_header_ && wanted >= direct_read_threshold)
            payload_done_ += static_cast<std::uint32_t>(got);
        else
            staged_end_ += static_cast<std::size_t>(got);
        if (have_header_ && payload_done_ == header_.output_length) {
            have_header_ = false;
            hop_trace::mark(hop_trace::hop::reply_received);
            finish(header_.id, header_.status, header_.information);
        }
    }
}

}  // namespace platform_user
