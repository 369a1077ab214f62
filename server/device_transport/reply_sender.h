// The replies of one connection, and their way out.
//
// A reply is posted by whichever thread completes its request: the
// connection's own thread (the driver answered at once), or a driver thread
// with the driver's locks held. So posting never blocks: the reply is pushed
// on a lock-free list, and whoever finds the sending role free (a flag) takes
// it and writes what is queued into the connection's reply ring without
// blocking; the role makes it the ring's one writer. What the ring has no
// room for stays queued for the connection's thread, which waits for the
// client to make room.
//
// A reply's output is copied from the port's completion straight into the
// ring; the reply record holds the ticket that keeps it, and goes back to a
// pool once both its sender and its submitter are done with it.
//
// A request is in flight from the moment its frame is taken until its
// record goes back to the pool (its reply written, or dropped): the sender
// counts them, and what they hold (input and announced output), so that the
// connection's thread takes no more frames from a client past the bounds.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/port/port_types.h"
#include "platform/transport/device_frames.h"
#include "platform/transport/shared_rings.h"

namespace ostrel::server::device_transport {

struct reply_record {
    reply_record* next = nullptr;
    ostrel::transport::device_frames::reply_header header{};
    const std::vector<uint8_t>* output = nullptr;  // null: the header alone
    port::service_ticket ticket;                         // keeps *output alive
    std::atomic<int> holds{0};                     // the sender's, and the submitter's if it submitted
    std::size_t sent = 0;                          // bytes of header and output written
    std::size_t charge = 0;                        // bytes counted in flight for it
};

// The most a connection may have in flight; the thread takes a frame only
// while both are below them (so one frame may go beyond the bytes).
struct in_flight_bounds {
    std::size_t requests;
    std::size_t bytes;
};

class reply_sender {
public:
    // `ring`: the connection's reply ring, written only here; `cpu_hint`:
    // the host's CPU hint in the shared page (poll_policy.h). `socket`: the
    // connection, where a sleeping client is woken. `wake_fd`: an eventfd of
    // the connection's thread, written when the ring stops taking replies
    // (so that the thread waits for room), and when what is unsent falls
    // below `resume_below` bytes (so that a thread that stopped reading
    // requests for that reason reads on).
    // `bounds`: what may be in flight; the thread that found them reached
    // (accepts_requests) is woken through `wake_fd` when a request leaves.
    reply_sender(ostrel::transport::shared_rings::ring_end ring, std::atomic<std::int32_t>& cpu_hint, int socket, int wake_fd,
                 std::size_t resume_below, in_flight_bounds bounds)
        : ring_(ring),
          cpu_hint_(cpu_hint),
          socket_(socket),
          wake_fd_(wake_fd),
          resume_below_(resume_below),
          bounds_(bounds) {}
    ~reply_sender();  // frees the pool; nothing may be in flight any more
    reply_sender(const reply_sender&) = delete;
    reply_sender& operator=(const reply_sender&) = delete;

    // A record for one reply, with `holds` references (1: only the sender
    // releases it; 2: the submitter too); its request counts in flight, with
    // `charge` bytes, until the record is released. Only the connection's
    // thread calls it.
    reply_record* allocate(int holds, std::size_t charge);
    void release(reply_record* record) noexcept;

    // Queues a filled record and sends what the socket takes now, unless
    // `defer` (the connection's thread batches replies and flushes after).
    void post(reply_record* record, bool defer) noexcept;
    // Sends what is queued, as far as the socket takes it now.
    void flush() noexcept;

    // Bytes queued and not yet written.
    std::size_t unsent_bytes() const { return unsent_.load(std::memory_order_acquire); }
    // Whether the connection's thread may take another frame: what is in
    // flight is below its bounds, and what is unsent below `resume_below`.
    // When not, the thread is woken once a request leaves (or the unsent
    // falls below). Only the connection's thread calls it.
    bool accepts_requests() noexcept;
    std::size_t requests_in_flight() const { return requests_in_flight_.load(std::memory_order_acquire); }
    std::size_t bytes_in_flight() const { return bytes_in_flight_.load(std::memory_order_acquire); }
    // The ring took less than was queued: wait for the client to make room
    // (wait_for_room), then flush.
    bool blocked() const { return blocked_.load(std::memory_order_acquire); }
    // The ring is broken or the client has gone: nothing more can be sent;
    // what is queued is dropped.
    bool broken() const { return broken_.load(std::memory_order_acquire); }
    // The client has gone: nothing it could read any more is sent.
    void client_gone() noexcept;
    // Before the connection's thread sleeps while blocked: asks the client
    // to wake it when it makes room. False when there is room already (or
    // the ring broke): flush instead of sleeping. Only the connection's
    // thread calls it.
    bool ask_for_room() noexcept;

private:
    void take_posted() noexcept;
    void write_queued() noexcept;
    void drop_queued() noexcept;
    void wake_thread() noexcept;

    ostrel::transport::shared_rings::ring_end ring_;          // the sending role's own
    std::atomic<std::int32_t>& cpu_hint_;  // the host's, in the shared page
    const int socket_;
    const int wake_fd_;
    const std::size_t resume_below_;
    const in_flight_bounds bounds_;
    std::atomic<reply_record*> posted_{nullptr};  // pushed by any thread, newest first
    std::atomic<bool> sending_{false};            // the sending role
    reply_record* queue_head_ = nullptr;          // oldest first; the sending role's own
    reply_record* queue_tail_ = nullptr;
    std::atomic<std::size_t> unsent_{0};
    std::atomic<bool> blocked_{false};
    std::atomic<bool> broken_{false};
    // Sequentially consistent, these three: a thread that holds back sets
    // the flag, then looks at the counts; a releaser lowers a count, then
    // looks at the flag. One of the two sees the other.
    std::atomic<std::size_t> requests_in_flight_{0};
    std::atomic<std::size_t> bytes_in_flight_{0};
    std::atomic<bool> held_back_{false};  // the thread waits for a request to leave

    std::atomic<reply_record*> released_{nullptr};  // back from any thread
    reply_record* pool_ = nullptr;                  // the connection's thread's own
    std::vector<reply_record*> owned_;              // every record ever made
};

}  // namespace ostrel::server::device_transport
