#include "platform/user/linux/thread_context.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/shared/hop_trace.h"
#include "platform/user/linux/status_map.h"

namespace ostrel::user {
namespace {

// Transfers kept for the next wait before they go to the kernel anyway.
constexpr unsigned submission_batch = 32;
constexpr std::uint64_t wake_tag = 0;  // user_data of the eventfd read; records are never at address 0
// user_data of a participant's poll: the entry's address with the low bit
// set (records and entries are at least 8-byte aligned).
constexpr std::uint64_t participant_tag = 1;
constexpr std::size_t records_per_chunk = 64;
// user_data of a wake-up byte sent through the ring, whose completion says
// nothing anyone waits for (a full socket already holds a byte the peer has
// not read). Neither a record's address nor a participant's.
constexpr std::uint64_t wake_send_tag = 2;
// What the ring sends: it reads the byte when the send runs, so it lives on.
constexpr std::uint8_t wake_byte = 1;

[[noreturn]] void fatal(const char* what, int error) {
    std::fprintf(stderr, "platform/user: %s failed: %s\n", what, std::strerror(error));
    std::abort();
}

thread_local std::unique_ptr<thread_context> this_thread_context;

class deadline {
public:
    explicit deadline(DWORD milliseconds)
        : infinite_(milliseconds == INFINITE),
          at_(std::chrono::steady_clock::now() + std::chrono::milliseconds(infinite_ ? 0 : milliseconds)) {}

    // Nanoseconds left (0 once passed); null when there is no limit.
    const std::int64_t* remaining() {
        if (infinite_) return nullptr;
        auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(at_ - std::chrono::steady_clock::now());
        left_ns_ = left.count() > 0 ? left.count() : 0;
        return &left_ns_;
    }

private:
    bool infinite_;
    std::chrono::steady_clock::time_point at_;
    std::int64_t left_ns_ = 0;
};

}  // namespace

thread_context& thread_context::current() {
    if (!this_thread_context) {
        static std::once_flag fork_handler;
        std::call_once(fork_handler, [] { pthread_atfork(nullptr, nullptr, &thread_context::after_fork_in_child); });
        this_thread_context.reset(new thread_context);
    }
    return *this_thread_context;
}

thread_context::thread_context() {
    // A blocking eventfd: io_uring then waits for it to become readable
    // instead of failing the queued read with EAGAIN.
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
    if (wake_fd_ < 0) fatal("eventfd", errno);
}

thread_context::~thread_context() {
    // The kernel may still write into buffers of transfers in flight: wait
    // for them. Their routines are not run, as Windows drops the APCs of a
    // thread that ends.
    drain_in_flight();
    while (apc_record* record = apc_head_) {
        apc_head_ = record->next;
        free_record(record);
    }
    ring_.reset();  // polls still armed go with it
    participants_.clear();
    close(wake_fd_);
}

void thread_context::wake() noexcept {
    // The thread itself: only what its block's preparations do needs to stop
    // that block (a reply read while polling briefly completes the very
    // request it waits for), and that needs no write and read of its eventfd.
    // Anything else it does wakes nothing: it is not blocked, and a wait of
    // its own that it satisfies sees that when the block returns.
    if (this == this_thread_context.get()) {
        woken_by_itself_ = true;
        return;
    }
    std::uint64_t one = 1;
    // Fails only when the counter is saturated, and then a wake-up is pending anyway.
    [[maybe_unused]] ssize_t written = write(wake_fd_, &one, sizeof one);
}

apc_record* thread_context::allocate_record() {
    if (free_records_ == nullptr) {
        auto chunk = std::make_unique<apc_record[]>(records_per_chunk);
        for (std::size_t i = 0; i < records_per_chunk; ++i) {
            chunk[i].next = free_records_;
            free_records_ = &chunk[i];
        }
        record_chunks_.push_back(std::move(chunk));
    }
    apc_record* record = free_records_;
    free_records_ = record->next;
    record->next = nullptr;
    return record;
}

void thread_context::free_record(apc_record* record) noexcept {
    record->file.reset();
    record->forced_error.reset();
    record->next = free_records_;
    free_records_ = record;
}

void thread_context::push_apc(apc_record* record) noexcept {
    record->next = nullptr;
    if (apc_tail_ != nullptr)
        apc_tail_->next = record;
    else
        apc_head_ = record;
    apc_tail_ = record;
}

io_ring* thread_context::ring() {
    if (ring_state_ == ring_state::untried) {
        ring_ = io_ring::create();
        ring_state_ = ring_ ? ring_state::active : ring_state::refused;
        if (ring_) arm_wake_read();
    }
    return ring_.get();
}

bool thread_context::uses_ring() {
    return ring() != nullptr;
}

void thread_context::arm_wake_read() {
    io_uring_sqe* sqe = ring_->next_sqe([this] { reap(); });
    io_uring_prep_read(sqe, wake_fd_, &wake_buffer_, sizeof wake_buffer_, 0);
    io_uring_sqe_set_data64(sqe, wake_tag);
    wake_read_armed_ = true;
}

void thread_context::reap() noexcept {
    ring_->reap([this](std::uint64_t user_data, int result) {
        if (user_data == wake_tag)
            wake_read_armed_ = false;
        else if (user_data == wake_send_tag)
            return;
        else if ((user_data & participant_tag) != 0)
            poll_completed(reinterpret_cast<participant_entry*>(user_data & ~participant_tag));
        else
            complete_transfer(reinterpret_cast<apc_record*>(user_data), result);
    });
}

void thread_context::poll_completed(participant_entry* entry) noexcept {
    entry->poll_armed = false;
    // Any outcome counts: a hang-up or an error is for the reader to find.
    // A leaving entry is swept before the next block.
    entry->readable = true;
}

void thread_context::join(std::shared_ptr<block_participant> participant) {
    for (auto& entry : participants_)
        if (entry->participant == participant) return;
    auto entry = std::make_unique<participant_entry>();
    entry->participant = std::move(participant);
    participants_.push_back(std::move(entry));
}

bool thread_context::may_be_readable(const block_participant* participant) noexcept {
    if (!ring_) return true;
    reap();  // a poll that came back says so in the completion queue
    for (const auto& entry : participants_)
        if (entry->participant.get() == participant) return !entry->poll_armed || entry->readable;
    return true;
}

void thread_context::before_participants_block(std::vector<pollfd>* fallback) {
    std::erase_if(participants_, [](const auto& entry) { return entry->leaving && !entry->poll_armed; });
    for (std::size_t i = 0; i < participants_.size();) {
        participant_entry& entry = *participants_[i];
        if (entry.leaving) {
            ++i;
            continue;
        }
        switch (entry.participant->before_block(*this)) {
        case block_participant::interest::leave:
            if (entry.poll_armed) {
                entry.leaving = true;
                entry.participant.reset();
                ++i;
            } else {
                participants_.erase(participants_.begin() + static_cast<std::ptrdiff_t>(i));
            }
            continue;
        case block_participant::interest::watch:
            entry.asked = true;
            if (fallback != nullptr) {
                fallback->push_back({entry.participant->descriptor(), POLLIN, 0});
            } else if (!entry.poll_armed) {
                io_uring_sqe* sqe = ring_->next_sqe([this] { reap(); });
                io_uring_prep_poll_add(sqe, entry.participant->descriptor(), POLLIN);
                io_uring_sqe_set_data64(sqe, reinterpret_cast<std::uint64_t>(&entry) | participant_tag);
                entry.poll_armed = true;
            }
            break;
        case block_participant::interest::skip: entry.asked = true; break;
        }
        ++i;
    }
}

void thread_context::after_participants_block(const std::vector<pollfd>* fallback) noexcept {
    std::size_t polled = 1;  // the fallback's set starts with the wake descriptor
    // The list is walked in the order in which before_participants_block
    // built the fallback's set, so the two line up.
    for (std::size_t i = 0; i < participants_.size(); ++i) {
        participant_entry& entry = *participants_[i];
        if (!entry.asked) continue;
        entry.asked = false;
        if (fallback != nullptr && polled < fallback->size() &&
            (*fallback)[polled].fd == entry.participant->descriptor()) {
            if ((*fallback)[polled].revents != 0) entry.readable = true;
            ++polled;
        }
        bool readable = entry.readable;
        entry.readable = false;
        entry.participant->after_block(*this, readable);
    }
}

void thread_context::complete_transfer(apc_record* record, int result) noexcept {
    ostrel::hop_trace::mark(ostrel::hop_trace::hop::file_io_completed);
    ntstatus status;
    if (record->forced_error) {
        record->error = *record->forced_error;
        status = status_from_error(record->error);
        record->bytes = 0;
    } else if (result < 0) {
        status = status_from_errno(-result);
        record->error = error_from_status(status);
        record->bytes = 0;
    } else if (result == 0 && record->transfer == transfer_kind::read && record->requested > 0) {
        // Nothing left to read: Windows reports end of file, not success.
        status = nt::end_of_file;
        record->error = ERROR_HANDLE_EOF;
        record->bytes = 0;
    } else {
        status = nt::success;
        record->error = ERROR_SUCCESS;
        record->bytes = static_cast<DWORD>(result);
    }
    record->overlapped->InternalHigh = record->bytes;
    // Internal last: whoever sees it leave STATUS_PENDING sees the byte count.
    __atomic_store_n(&record->overlapped->Internal, ULONG_PTR{status}, __ATOMIC_RELEASE);
    record->file.reset();
    --in_flight_;
    push_apc(record);
}

void thread_context::start_transfer(transfer_request request) {
    apc_record* record = allocate_record();
    record->type = apc_record::kind::transfer;
    record->transfer = request.kind;
    record->overlapped = request.overlapped;
    record->routine = request.routine;
    record->requested = request.size;
    record->forced_error = request.forced_error;
    record->file = std::move(request.file);
    request.overlapped->InternalHigh = 0;
    __atomic_store_n(&request.overlapped->Internal, ULONG_PTR{STATUS_PENDING}, __ATOMIC_RELEASE);
    ++in_flight_;

    if (io_ring* r = ring()) {
        io_uring_sqe* sqe = r->next_sqe([this] { reap(); });
        if (request.forced_error)
            io_uring_prep_nop(sqe);  // completes like a transfer, through the ring
        else if (request.kind == transfer_kind::read)
            io_uring_prep_read(sqe, request.descriptor, request.buffer, request.size, request.offset);
        else
            io_uring_prep_write(sqe, request.descriptor, request.buffer, request.size, request.offset);
        io_uring_sqe_set_data(sqe, record);
        // Kept for the thread's next wait, which submits it with whatever
        // else was started by then; a long run of them goes in batches.
        if (ring_->unsubmitted() >= submission_batch) flush_submissions();
        ostrel::hop_trace::mark(ostrel::hop_trace::hop::file_io_started);
        return;
    }

    // Fallback: the transfer is done now, on this thread; its routine still
    // runs only in a later alertable wait, as with the ring.
    ssize_t done = 0;
    if (!request.forced_error) {
        do {
            done = request.kind == transfer_kind::read
                       ? pread(request.descriptor, request.buffer, request.size, static_cast<off_t>(request.offset))
                       : pwrite(request.descriptor, request.buffer, request.size, static_cast<off_t>(request.offset));
        } while (done < 0 && errno == EINTR);
        if (done < 0) done = -errno;
    }
    complete_transfer(record, static_cast<int>(done));
}

void thread_context::queue_user_apc(PAPCFUNC function, ULONG_PTR argument) {
    apc_record* record = allocate_record();
    record->type = apc_record::kind::user;
    record->function = function;
    record->argument = argument;
    push_apc(record);
}

void thread_context::flush_submissions() {
    if (!ring_) return;
    while (ring_->has_unsubmitted()) {
        int result = ring_->submit();
        if (result == -EBUSY || result == -EAGAIN) {
            reap();  // the kernel holds completions back until some are reaped
            continue;
        }
        if (result < 0) fatal("io_uring_submit", -result);
        ostrel::hop_trace::mark(ostrel::hop_trace::hop::transfers_submitted);
    }
}

bool thread_context::send_wake_with_transfers(int socket) {
    if (!ring_) return false;
    io_uring_sqe* sqe = ring_->next_sqe([this] { reap(); });
    io_uring_prep_send(sqe, socket, &wake_byte, sizeof wake_byte, MSG_DONTWAIT | MSG_NOSIGNAL);
    io_uring_sqe_set_data64(sqe, wake_send_tag);
    flush_submissions();
    return true;
}

void thread_context::block(const std::int64_t* timeout_ns) {
    woken_by_itself_ = false;
    if (ring_) {
        if (!wake_read_armed_) arm_wake_read();
        before_participants_block(nullptr);
        // A preparation that found the awaited work at once means no wait:
        // queued transfers may stay for the next one. Otherwise they go with
        // the wait, in the same system call.
        if (!woken_by_itself_) {
            if (ring_->has_unsubmitted()) ostrel::hop_trace::mark(ostrel::hop_trace::hop::transfers_submitted);
            ring_->submit_and_wait(timeout_ns);
            ostrel::hop_trace::mark(ostrel::hop_trace::hop::client_woken);
        }
        reap();
        after_participants_block(nullptr);
        return;
    }
    poll_set_.clear();
    poll_set_.push_back({wake_fd_, POLLIN, 0});
    before_participants_block(&poll_set_);
    if (woken_by_itself_) {
        after_participants_block(&poll_set_);  // nothing was polled: nothing seen readable
        return;
    }
    timespec ts;
    if (timeout_ns != nullptr) {
        ts.tv_sec = *timeout_ns / 1'000'000'000;
        ts.tv_nsec = *timeout_ns % 1'000'000'000;
    }
    if (ppoll(poll_set_.data(), poll_set_.size(), timeout_ns != nullptr ? &ts : nullptr, nullptr) > 0 &&
        (poll_set_[0].revents & POLLIN) != 0) {
        std::uint64_t count;
        [[maybe_unused]] ssize_t got = read(wake_fd_, &count, sizeof count);
    }
    after_participants_block(&poll_set_);
}

void thread_context::run_apcs() {
    // Every queued APC runs, also those queued while these run, as Windows
    // delivers them all before the wait returns. The record goes back to the
    // pool before its routine runs: the routine may reuse the OVERLAPPED at
    // once, and an exception leaving it loses nothing.
    while (apc_record* record = apc_head_) {
        apc_head_ = record->next;
        if (apc_head_ == nullptr) apc_tail_ = nullptr;
        if (record->type == apc_record::kind::transfer) {
            LPOVERLAPPED_COMPLETION_ROUTINE routine = record->routine;
            DWORD error = record->error;
            DWORD bytes = record->bytes;
            LPOVERLAPPED overlapped = record->overlapped;
            free_record(record);
            routine(error, bytes, overlapped);
        } else {
            PAPCFUNC function = record->function;
            ULONG_PTR argument = record->argument;
            free_record(record);
            function(argument);
        }
    }
}

DWORD thread_context::wait(waitable* target, DWORD milliseconds, bool alertable) {
    deadline until(milliseconds);
    for (;;) {
        // A signalled object wins over queued APCs, as in Windows' wait.
        if (target != nullptr && target->try_acquire()) return WAIT_OBJECT_0;
        if (alertable) {
            if (ring_) reap();
            if (apc_head_ != nullptr) {
                run_apcs();
                return WAIT_IO_COMPLETION;
            }
        }
        const std::int64_t* left = until.remaining();
        if (left != nullptr && *left == 0) return WAIT_TIMEOUT;
        if (target == nullptr) {
            block(left);
            continue;
        }
        wait_block waiting(*this);
        if (target->acquire_or_enqueue(waiting)) return WAIT_OBJECT_0;
        block(left);
        if (target->dequeue(waiting)) return WAIT_OBJECT_0;
    }
}

void thread_context::drain_in_flight() noexcept {
    if (!ring_) return;
    flush_submissions();
    while (in_flight_ > 0) {
        ring_->submit_and_wait(nullptr);
        reap();
    }
}

void thread_context::forget_after_fork() noexcept {
    // Everything in flight or queued belongs to the parent's ring and
    // threads; the child starts afresh.
    if (ring_) ring_->abandon_after_fork();
    ring_.reset();
    ring_state_ = ring_state::untried;
    wake_read_armed_ = false;
    woken_by_itself_ = false;
    in_flight_ = 0;
    while (apc_record* record = apc_head_) {
        apc_head_ = record->next;
        free_record(record);
    }
    apc_tail_ = nullptr;
    // The parent's handles are waited for by the parent's threads.
    participants_.clear();
    close(wake_fd_);
    wake_fd_ = eventfd(0, EFD_CLOEXEC);
    if (wake_fd_ < 0) fatal("eventfd", errno);
}

void thread_context::after_fork_in_child() noexcept {
    if (this_thread_context) this_thread_context->forget_after_fork();
}

}  // namespace ostrel::user
