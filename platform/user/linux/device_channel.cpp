#include "platform/user/linux/device_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>

#include "platform/shared/allowed_cpus.h"
#include "platform/shared/hop_trace.h"
#include "platform/shared/poll_policy.h"
#include "platform/user/linux/event_object.h"

namespace ostrel::user {
namespace {

using ostrel::transport::device_frames::reply_header;
using ostrel::transport::device_frames::request_header;

// How long a writer that waits for room, while another thread reads the
// replies (and so the socket's wake-ups), sleeps before it looks again.
constexpr int room_recheck_milliseconds = 1;

// A reader that polls for a reply keeps the transfers its thread queued
// meanwhile (see poll_briefly) only while at least this many of the thread's
// transfers are in the kernel already, at most this many queued, and for at
// most this long.
constexpr std::size_t transfers_keeping_the_disk_busy = 4;
constexpr std::size_t transfers_kept_back_at_most = 8;
constexpr unsigned submission_grace_microseconds = 10;
// Polling looks at the clock once in this many rounds (plus one).
constexpr unsigned clock_rounds_mask = 63;

// The request id is the slot's index + 1 and its generation, so that a reply
// naming a slot that has since been reused is recognised.
std::uint64_t make_id(std::uint32_t index, std::uint32_t generation) {
    return (std::uint64_t{generation} << 32) | (std::uint64_t{index} + 1);
}

using cpu_affinity::allowed_cpus;

// Whether the transfers the thread has queued may wait for the next
// exchange's (see poll_briefly).
bool keep_new_transfers_back(const thread_context& thread) {
    const std::size_t queued = thread.transfers_queued();
    if (queued == 0 || queued >= transfers_kept_back_at_most) return false;
    return thread.transfers_in_flight() >= queued + transfers_keeping_the_disk_busy;
}

// Completions of requests without an event, process-wide, and how many of
// them this thread had seen when it last looked. A thread that is about to
// block without the reader role, and has missed one since, looks at its
// OVERLAPPED again instead of sleeping through the wake-up it missed.
std::atomic<std::uint64_t> eventless_completions{0};
thread_local std::uint64_t eventless_seen = 0;

// A thread's blocks as the reader, by what is outstanding when they begin:
// with or without file transfers of the thread in flight, one request on
// the handle or more. Each kind keeps its own measure of how soon something
// comes: at depth 1 the wait for a disk read and the wait for the host's
// answer to a completion differ by far.
ostrel::poll_policy::payoff& window_for(std::size_t transfers_in_flight, std::size_t requests_in_flight) {
    using ostrel::poll_policy::payoff;
    const bool two_cpus = allowed_cpus() <= 2;
    thread_local payoff windows[2][2] = {{payoff{two_cpus}, payoff{two_cpus}}, {payoff{two_cpus}, payoff{two_cpus}}};
    return windows[transfers_in_flight > 0 ? 1 : 0][requests_in_flight > 1 ? 1 : 0];
}

}  // namespace

device_channel::device_channel(int socket, ostrel::transport::shared_rings::mapping rings)
    : socket_(socket), rings_(std::move(rings)), requests_(rings_.requests()), replies_(rings_.replies()) {
    int flags = fcntl(socket_, F_GETFL);
    if (flags >= 0) fcntl(socket_, F_SETFL, flags | O_NONBLOCK);
}

device_channel::~device_channel() {
    ::close(socket_);
}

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

    const request_header header{ostrel::transport::device_frames::request_magic, code, id, input_length, output_length};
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
    ostrel::hop_trace::mark(ostrel::hop_trace::hop::request_sent);
    return nt::pending;
}

// ---- writing ----

bool device_channel::write_frame(const request_header& header, const void* input) noexcept {
    if (!put(&header, sizeof header) || !put(input, header.input_length)) return false;
    if (requests_.publish_written()) wake_host();
    return true;
}

void device_channel::wake_host() noexcept {
    // The thread's queued transfers go to the kernel with the wake-up, in
    // the same system call: the host's answer may depend on them, and they
    // would go with the thread's next wait anyway.
    std::atomic<std::int32_t>& mine = rings_.control()->client_cpu;
    mine.store(sched_getcpu(), std::memory_order_relaxed);  // see shared_rings::send_wake
    if (!thread_context::current().send_wake_with_transfers(socket_)) ostrel::transport::shared_rings::send_wake(socket_, mine);
    ostrel::hop_trace::mark(ostrel::hop_trace::hop::client_wake_sent);
}

// Copies into the request ring, waiting for room as long as it takes; false
// when the connection is gone or the host broke the ring.
bool device_channel::put(const void* data, std::size_t size) noexcept {
    auto* from = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const auto room = requests_.room();
        if (!room) return false;
        if (*room == 0) {
            // What is in goes now: the host makes room by reading it.
            if (requests_.publish_written()) wake_host();
            if (!wait_for_room()) return false;
            continue;
        }
        const std::size_t part = std::min<std::uint64_t>(*room, size);
        requests_.put(from, part);
        from += part;
        size -= part;
    }
    return true;
}

// Waits until the host has made room in the request ring. Meanwhile this
// thread reads the replies if no other thread is reading them: the host may
// be waiting for its replies to drain before it reads on.
bool device_channel::wait_for_room() noexcept {
    thread_context& self = thread_context::current();
    self.start_pending_transfers();  // the host may wait on their completions
    for (;;) {
        if (requests_.announce_waiting_for_room()) return requests_.room().has_value();
        const bool reading = take_role(self);
        if (reading && replies_waiting()) {
            read_replies(false);
        } else {
            if (reading)
                while (replies_.announce_sleeping() && read_replies(false)) {
                }
            // The reader drains the socket's wake-ups; a writer that is not
            // the reader cannot count on seeing one, so it looks again soon.
            pollfd watched{socket_, POLLIN, 0};
            if (poll(&watched, 1, reading ? -1 : room_recheck_milliseconds) < 0 && errno != EINTR) {
                if (reading) release_role(self);
                return false;
            }
            if (reading) {
                replies_.stop_sleeping();
                read_replies(true);
            }
        }
        if (reading) release_role(self);
        std::lock_guard guard(lock_);
        if (over_) return false;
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
        const std::size_t requests = in_flight_;
        guard.unlock();
        auto& window = window_for(thread.transfers_in_flight(), requests);
        if (!window.worth_polling()) {
            if (replies_waiting()) read_replies(false);
        } else if (const auto polled = poll_briefly(thread); polled != poll_outcome::not_polled) {
            window.note_poll(polled == poll_outcome::answered);
        }
        // Told before the last look, so that a reply written after it wakes
        // the thread (see shared_rings.h). A look that finds something takes
        // the word back: read it, and tell again. What it completes stops
        // the block at once.
        while (replies_.announce_sleeping() && read_replies(false)) {
        }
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
device_channel::poll_outcome device_channel::poll_briefly(thread_context& thread) noexcept {
    namespace policy = ostrel::poll_policy;
    if (policy::peer_on_this_cpu(rings_.control()->client_cpu, rings_.control()->host_cpu)) return poll_outcome::not_polled;
    if (replies_waiting()) {
        read_replies(false);  // here already: no wait, and queued transfers may wait with the next one
        return poll_outcome::not_polled;
    }
    // Polling is waiting: what the thread started goes to the kernel first,
    // unless the disk has enough of the thread's transfers to work on
    // meanwhile. Then the new ones wait a moment for the next exchange's
    // (at depth the host answers a fetch in a few microseconds), and go to
    // the kernel together: one system call and one doorbell for several.
    // They go at the latest when the moment has passed, when a completion
    // ends the poll (the block that collects it submits) or before the
    // thread sleeps.
    const policy::slot right(policy::process_slots());
    if (!right) return poll_outcome::not_polled;
    bool kept_back = keep_new_transfers_back(thread);
    if (!kept_back) thread.start_pending_transfers();
    const auto start = policy::clock::now();
    const auto submit_by = start + std::chrono::microseconds(submission_grace_microseconds);
    policy::poll_clock timing(start, start + std::chrono::microseconds(ostrel::transport::device_frames::busy_poll_microseconds),
                              false);
    bool replied = false;
    const auto ended = policy::spin(
        [&] {
            replied = replies_waiting();
            return replied || thread.has_ready_work();
        },
        timing,
        [&](policy::clock::time_point now) {
            if (kept_back && now >= submit_by) {
                thread.start_pending_transfers();
                kept_back = false;
            }
        },
        clock_rounds_mask);
    if (ended != policy::outcome::answered) return poll_outcome::timed_out;
    if (replied) read_replies(false);  // what it completes wakes the coming block at once
    return poll_outcome::answered;
}

bool device_channel::replies_waiting() const {
    const auto waiting = replies_.waiting();
    return !waiting || *waiting != 0;  // a broken ring is for read_replies to find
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
    replies_.stop_sleeping();
    read_replies(readable);
    release_role(thread);
}

void device_channel::join_waiting_thread() {
    eventless_seen = eventless_completions.load(std::memory_order_acquire);
    thread_context& self = thread_context::current();
    self.join(shared_from_this());
    // The socket too (for the host's end, so that what is sent after it
    // fails at once) unless the thread's armed poll of it says it has
    // nothing: then the ring alone, and no system call.
    if (take_role(self)) {
        read_replies(self.may_be_readable(this));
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
    {
        std::lock_guard guard(write_lock_);  // after the last frame written
        rings_.control()->client_closed.store(1, std::memory_order_seq_cst);
    }
    ostrel::transport::shared_rings::send_wake(socket_, rings_.control()->client_cpu);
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
    header_done_ = 0;
    // The host answers everything before it ends a connection it cleaned up;
    // what is left was lost with a host that went away.
    fail_all(closed ? nt::cancelled : nt::device_not_connected);
    over_event_.set();
}

bool device_channel::drain_socket(bool wanted) noexcept {
    switch (ostrel::transport::shared_rings::drain_wakes(socket_, ostrel::transport::shared_rings::drain_until::short_read)) {
    case ostrel::transport::shared_rings::socket_state::quiet: return false;
    case ostrel::transport::shared_rings::socket_state::woken: return true;
    case ostrel::transport::shared_rings::socket_state::ended: {
        // Whatever the host wrote before it ended is in the ring.
        const auto last = replies_.waiting();
        if (wanted && last && *last != 0) return true;
        bool over;
        {
            std::lock_guard guard(lock_);
            over = over_;
        }
        if (!over) connection_ended();
        return false;
    }
    }
    return false;
}

bool device_channel::start_reply() noexcept {
    bool valid = header_.magic == ostrel::transport::device_frames::reply_magic;
    {
        std::lock_guard guard(lock_);
        request_slot* slot = valid ? find_locked(header_.id) : nullptr;
        valid = slot != nullptr && header_.output_length <= slot->target.output_length;
        payload_ = valid ? static_cast<std::uint8_t*>(slot->target.output) : nullptr;
    }
    if (!valid) {
        shutdown(socket_, SHUT_RDWR);
        connection_ended();
        return false;
    }
    have_header_ = true;
    payload_done_ = 0;
    return true;
}

bool device_channel::take_reply_bytes(std::uint64_t waiting) noexcept {
    if (have_header_) {
        const std::uint64_t used = std::min<std::uint64_t>(waiting, header_.output_length - payload_done_);
        replies_.take(payload_ + payload_done_, used);
        payload_done_ += static_cast<std::uint32_t>(used);
        return true;
    }
    const std::uint64_t used = std::min<std::uint64_t>(waiting, sizeof header_ - header_done_);
    replies_.take(reinterpret_cast<std::uint8_t*>(&header_) + header_done_, used);
    header_done_ += static_cast<std::uint32_t>(used);
    if (header_done_ != sizeof header_) return true;
    header_done_ = 0;
    return start_reply();
}

bool device_channel::read_replies(bool socket_readable) noexcept {
    bool consumed = false;
    for (;;) {
        bool wanted;
        {
            std::lock_guard guard(lock_);
            wanted = wants_reading_locked();
        }
        const auto waiting = replies_.waiting();
        if (!waiting) {
            // A host that breaks the ring is no host to go on with.
            shutdown(socket_, SHUT_RDWR);
            connection_ended();
            return consumed;
        }
        if (*waiting == 0 || !wanted) {
            // Nothing to read for: what arrives now is read by the next waiter.
            if (!socket_readable) return consumed;
            socket_readable = false;
            if (drain_socket(wanted)) continue;
            return consumed;
        }

        if (!take_reply_bytes(*waiting)) return consumed;
        consumed = true;
        if (replies_.publish_read()) ostrel::transport::shared_rings::send_wake(socket_, rings_.control()->client_cpu);
        if (have_header_ && payload_done_ == header_.output_length) {
            have_header_ = false;
            ostrel::hop_trace::mark(ostrel::hop_trace::hop::reply_received);
            finish(header_.id, header_.status, header_.information);
        }
    }
}

}  // namespace ostrel::user
