// One connection to a port host: the device-control requests in flight on
// it, the writing of their frames and the reading of their replies. The
// frames travel through the connection's shared rings (shared_rings.h); the
// socket carries wake-ups and the host's end.
//
// No thread of its own reads the replies. Whichever thread blocks while
// requests are in flight takes the reader role for the length of its block:
// it looks at the reply ring for a moment first (when the polling policy
// gives it a slot and such looks have lately been answered, poll_policy.h),
// then tells the host it sleeps, and its ring (or ppoll)
// watches the socket together with its wake-ups and file completions. While
// it polls, file transfers its thread started meanwhile may wait a moment to
// go to the kernel together with the next ones (see poll_briefly). The
// thread itself reads every reply that has arrived, fills the OVERLAPPEDs
// and sets their events. When that thread's block ends while others still
// block, one of them is woken to take the role over. A thread writing a
// frame that the request ring has no room for reads replies meanwhile when
// nobody else does, so a host that waits for its replies to drain can never
// stall a writer.
//
// Closing the handle tells the host that no request follows and waits, as
// CloseHandle waits for IRP_MJ_CLEANUP, until the host has cleaned the file
// object up and ended the connection; requests still in flight get the
// answers the driver gave them at the clean-up. A connection that ends
// otherwise (the host dropped it, or it broke the frame format) fails every
// request in flight and every later one with STATUS_DEVICE_NOT_CONNECTED,
// which is what Windows reports on a handle to a device that has gone away.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/transport/device_frames.h"
#include "platform/transport/shared_mapping.h"
#include "platform/user/linux/event_object.h"
#include "platform/user/linux/handle_table.h"
#include "platform/user/linux/status_map.h"
#include "platform/user/linux/thread_context.h"

namespace ostrel::user {

class device_channel final : public block_participant, public std::enable_shared_from_this<device_channel> {
public:
    // `socket`: connected, its open answered with `rings`; the channel owns
    // both and makes the socket non-blocking.
    device_channel(int socket, ostrel::transport::shared_rings::mapping rings);
    ~device_channel() override;
    device_channel(const device_channel&) = delete;
    device_channel& operator=(const device_channel&) = delete;

    // Where a completion goes: the caller's OVERLAPPED, its buffer and the
    // event to set (null: none; `event_keep` holds the caller's event object).
    struct completion_target {
        LPOVERLAPPED overlapped;
        void* output;
        DWORD output_length;
        event_object* event;
        handles::object_ref event_keep;
    };

    // Sends one request; its completion arrives in `target` later. Sets
    // OVERLAPPED.Internal to STATUS_PENDING first. Returns the status of a
    // request that failed at once (the connection is gone): nothing was sent
    // and the OVERLAPPED is left alone. nt::pending otherwise.
    ntstatus send(DWORD code, const void* input, DWORD input_length, completion_target target);

    // The calling thread is going to wait for a reply: it takes part in
    // reading them, and reads now what has arrived if nobody else is reading.
    void join_waiting_thread();

    // The handle was closed: the host sees the connection end and cleans up;
    // returns once it has (or the connection is gone).
    void close() noexcept;

    // block_participant
    int descriptor() const override { return socket_; }
    interest before_block(thread_context& thread) noexcept override;
    void after_block(thread_context& thread, bool readable) noexcept override;

private:
    struct request_slot {
        std::uint32_t generation = 1;
        bool in_use = false;
        completion_target target{};
    };

    // requests (all under lock_)
    std::uint64_t allocate_locked(completion_target target);
    request_slot* find_locked(std::uint64_t id);
    void finish(std::uint64_t id, ntstatus status, std::uint64_t information) noexcept;
    void fail_all(ntstatus status) noexcept;

    // writing (under write_lock_)
    bool write_frame(const ostrel::transport::device_frames::request_header& header, const void* input) noexcept;
    bool put(const void* data, std::size_t size) noexcept;
    bool wait_for_room() noexcept;
    void wake_host() noexcept;

    // the reader role
    bool take_role(thread_context& thread);
    void release_role(thread_context& thread) noexcept;
    enum class poll_outcome : std::uint8_t { not_polled, answered, timed_out };
    poll_outcome poll_briefly(thread_context& thread) noexcept;
    // Reads and dispatches every reply that has arrived; only the holder of
    // the role calls it. `socket_readable`: look at the socket too (for
    // wake-ups to drain and the host's end), not only at the ring. True
    // when it took something from the ring.
    bool read_replies(bool socket_readable) noexcept;
    // The steps of read_replies. With nothing in the ring to read for: the
    // socket's wake-ups drained, true when the ring is to be looked at again.
    bool drain_socket(bool wanted) noexcept;
    // Takes what is waiting of the reply under way (its header, then its
    // payload); false when the connection ended over a header that names
    // no request or more than the request has room for.
    bool take_reply_bytes(std::uint64_t waiting) noexcept;
    bool start_reply() noexcept;
    bool replies_waiting() const;  // the reader's look at the ring
    void connection_ended() noexcept;
    bool wants_reading_locked() const { return in_flight_ > 0 || (closed_ && !over_); }

    const int socket_;
    ostrel::transport::shared_rings::mapping rings_;

    std::mutex lock_;
    std::deque<request_slot> slots_;
    std::vector<std::uint32_t> free_slots_;
    std::size_t in_flight_ = 0;
    bool ended_ = false;                    // no more requests: the connection is gone or closed
    bool closed_ = false;                   // by CloseHandle
    bool over_ = false;                     // the host's end of the connection has been read
    event_object over_event_{true, false};  // set when over_ is
    thread_context* reader_ = nullptr;
    std::vector<thread_context*> blocked_;  // blocking meanwhile, waiting for the role

    std::mutex write_lock_;
    ostrel::transport::shared_rings::ring_end requests_;  // under write_lock_

    // The reader's state, touched only by the holder of the role.
    ostrel::transport::shared_rings::ring_end replies_;
    std::uint32_t header_done_ = 0;  // bytes of header_ read
    bool have_header_ = false;
    ostrel::transport::device_frames::reply_header header_{};
    std::uint8_t* payload_ = nullptr;  // where the reply's output goes
    std::uint32_t payload_done_ = 0;
};

}  // namespace ostrel::user
