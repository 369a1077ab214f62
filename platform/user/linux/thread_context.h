// What the layer keeps for each thread: its APC queue, its io_uring (created
// at its first file transfer) or the fallback, and the one wait loop every
// Win32 wait of the thread goes through.
//
// A thread blocks in exactly one place: on its ring when it has one, on its
// wake descriptor (an eventfd) otherwise. Other threads wake it by writing
// the eventfd; with a ring, a read of that eventfd is kept queued on the
// ring, so a wake-up arrives there like any completion. Completions of the
// thread's own transfers are reaped by its own waits, which fill their
// OVERLAPPED and queue their routines; only alertable waits run routines.
#pragma once

#include <poll.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/user/linux/handle_table.h"
#include "platform/user/linux/io_ring.h"
#include "platform/user/linux/waitable.h"

namespace ostrel::user {

enum class transfer_kind : std::uint8_t { read, write };

// One queued APC: a transfer's completion routine, or a QueueUserAPC call.
// Owned by its thread; taken from a per-thread pool, so starting and
// completing a transfer allocates nothing once the pool has grown.
struct apc_record {
    apc_record* next = nullptr;
    enum class kind : std::uint8_t { transfer, user } type = kind::transfer;
    // transfer
    transfer_kind transfer = transfer_kind::read;
    LPOVERLAPPED overlapped = nullptr;
    LPOVERLAPPED_COMPLETION_ROUTINE routine = nullptr;
    DWORD requested = 0;
    std::optional<DWORD> forced_error;  // fault injection: complete with this error
    handles::object_ref file;           // keeps the descriptor open while in flight
    DWORD error = 0;
    DWORD bytes = 0;
    // user
    PAPCFUNC function = nullptr;
    ULONG_PTR argument = 0;
};

// Something other than the thread's own transfers that its blocks also
// watch: a descriptor polled for input together with the wake-ups and the
// completions (through the ring, or ppoll in the fallback). A device handle
// joins the threads that wait for its replies, so that a waiting thread
// reads them itself instead of being woken by another thread.
class block_participant {
public:
    enum class interest : std::uint8_t {
        watch,  // poll descriptor() during this block
        skip,   // not this time
        leave,  // forget the participant; after_block is not called
    };

    virtual ~block_participant() = default;
    virtual int descriptor() const = 0;
    // Both run on the thread, before and after each of its blocks; every
    // before_block that does not answer leave is followed by one
    // after_block. `readable`: the descriptor was seen ready during the
    // block (or since the previous one).
    virtual interest before_block(thread_context& thread) noexcept = 0;
    virtual void after_block(thread_context& thread, bool readable) noexcept = 0;
};

// A transfer that a file hands to its thread.
struct transfer_request {
    transfer_kind kind;
    handles::object_ref file;
    int descriptor;
    void* buffer;
    DWORD size;
    std::uint64_t offset;
    LPOVERLAPPED overlapped;
    LPOVERLAPPED_COMPLETION_ROUTINE routine;
    std::optional<DWORD> forced_error;
};

class thread_context {
public:
    // The calling thread's context, created on first use.
    static thread_context& current();

    thread_context(const thread_context&) = delete;
    thread_context& operator=(const thread_context&) = delete;
    ~thread_context();

    // Wakes the thread from its current or next block. Any thread may call
    // it. The thread's own call costs no system call and stops only the
    // block it is preparing (see the participants' before_block).
    void wake() noexcept;

    // The Win32 wait: for `target` (null: for nothing, as SleepEx), up to
    // `milliseconds` (INFINITE: no limit). Returns WAIT_OBJECT_0,
    // WAIT_TIMEOUT or, when `alertable` and APCs ran, WAIT_IO_COMPLETION. An
    // exception from an APC leaves through here.
    DWORD wait(waitable* target, DWORD milliseconds, bool alertable);

    // Starts a read or write whose routine runs on this thread. Sets
    // OVERLAPPED.Internal to STATUS_PENDING first. With the ring, the
    // transfer goes to the kernel with the others started before the thread
    // next waits for anything (start_pending_transfers), so that transfers
    // started back to back share one system call and one doorbell.
    void start_transfer(transfer_request request);

    // Hands every transfer started so far to the kernel. Whatever waits for
    // something without this thread's block (a participant's brief poll, a
    // poll of its own) calls it first.
    void start_pending_transfers() { flush_submissions(); }

    // Sends one wake-up byte on `socket` (a stream socket; never blocks) and
    // hands the transfers started so far to the kernel with it: one system
    // call for both. False when the thread has no ring: nothing was done,
    // and the caller sends the byte itself.
    bool send_wake_with_transfers(int socket);

    void queue_user_apc(PAPCFUNC function, ULONG_PTR argument);

    // True when the thread's transfers go through io_uring.
    bool uses_ring();
    // A completion or an APC is waiting for this thread's next wait: what
    // polls something else for a while before the thread blocks stops then.
    bool has_ready_work() const { return apc_head_ != nullptr || (ring_ && ring_->completions_ready()); }
    // Transfers of this thread started and not yet completed.
    std::size_t transfers_in_flight() const { return in_flight_; }
    // Of those, the ones still kept for the next wait (not yet in the kernel).
    std::size_t transfers_queued() const { return ring_ ? ring_->unsubmitted() : 0; }

    // Makes `participant` take part in this thread's blocks until it answers
    // leave. Joining again is a no-op.
    void join(std::shared_ptr<block_participant> participant);

    // Whether `participant`'s descriptor may have become readable since this
    // thread's blocks last looked: false only while a poll of it is armed
    // on the ring and has not come back (seeing that costs no system call).
    bool may_be_readable(const block_participant* participant) noexcept;

private:
    struct participant_entry {
        std::shared_ptr<block_participant> participant;  // null once it left
        bool poll_armed = false;                         // a poll of its descriptor is on the ring
        bool readable = false;
        bool asked = false;    // before_block ran for the current block
        bool leaving = false;  // freed when its armed poll comes back, which names it
    };

    void before_participants_block(std::vector<pollfd>* fallback);
    void after_participants_block(const std::vector<pollfd>* fallback) noexcept;
    void poll_completed(participant_entry* entry) noexcept;

    thread_context();

    apc_record* allocate_record();
    void free_record(apc_record* record) noexcept;
    void push_apc(apc_record* record) noexcept;

    io_ring* ring();  // creates it on first use; null for the fallback
    void arm_wake_read();
    void reap() noexcept;
    void complete_transfer(apc_record* record, int result) noexcept;
    void block(const std::int64_t* timeout_ns);
    void run_apcs();
    void flush_submissions();
    void drain_in_flight() noexcept;
    void forget_after_fork() noexcept;
    static void after_fork_in_child() noexcept;

    int wake_fd_ = -1;
    std::uint64_t wake_buffer_ = 0;  // target of the queued eventfd read
    bool woken_by_itself_ = false;   // wake() from the thread itself while preparing a block

    enum class ring_state : std::uint8_t { untried, active, refused } ring_state_ = ring_state::untried;
    std::unique_ptr<io_ring> ring_;
    bool wake_read_armed_ = false;
    std::size_t in_flight_ = 0;  // transfers submitted or queued to the ring

    apc_record* apc_head_ = nullptr;
    apc_record* apc_tail_ = nullptr;

    apc_record* free_records_ = nullptr;
    std::vector<std::unique_ptr<apc_record[]>> record_chunks_;

    std::vector<std::unique_ptr<participant_entry>> participants_;
    std::vector<pollfd> poll_set_;  // the fallback's ppoll set, kept to avoid allocating per block
};

}  // namespace ostrel::user
