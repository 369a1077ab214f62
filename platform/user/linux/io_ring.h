// One io_uring instance, owned and used by one thread.
#pragma once

#include <liburing.h>

#include <cstdint>
#include <memory>

namespace ostrel::user {

class io_ring {
public:
    // Null when the kernel refuses io_uring (seccomp, an old kernel, a
    // disabled sysctl), or fault injection says it does.
    static std::unique_ptr<io_ring> create();

    io_ring(const io_ring&) = delete;
    io_ring& operator=(const io_ring&) = delete;
    ~io_ring();

    // A free submission entry; submits what is queued to make room when the
    // submission queue is full. `make_room` is called when even that fails
    // (the kernel is holding back completions): it must reap.
    template <class MakeRoom>
    io_uring_sqe* next_sqe(MakeRoom&& make_room) {
        for (;;) {
            if (io_uring_sqe* sqe = io_uring_get_sqe(&ring_)) return sqe;
            if (submit() < 0) make_room();
        }
    }

    // Submits every queued entry; the kernel's error (negative) or the count.
    int submit();
    bool has_unsubmitted() const;
    unsigned unsubmitted() const;
    // Completions have arrived that reap() would hand out: in the queue
    // already, or still with the kernel, to be collected at the thread's
    // next entry (costs no system call to see).
    bool completions_ready() const { return io_uring_cq_ready(&ring_) > 0 || completions_pending(); }

    // Submits, then blocks until a completion arrives or `timeout_ns` (null:
    // no limit) has passed.
    void submit_and_wait(const std::int64_t* timeout_ns);

    // Calls `handle(user_data, result)` for every completion that has
    // arrived, including those the kernel held back while the queue was full.
    template <class Handle>
    void reap(Handle&& handle) {
        collect_pending();
        for (;;) {
            unsigned head;
            unsigned seen = 0;
            io_uring_cqe* cqe;
            io_uring_for_each_cqe(&ring_, head, cqe) {
                handle(cqe->user_data, cqe->res);
                ++seen;
            }
            io_uring_cq_advance(&ring_, seen);
            if (!overflowed()) return;
            io_uring_get_events(&ring_);
        }
    }

    // Forgets the ring without touching the kernel's instance: after fork the
    // child must not use or cancel what belongs to its parent.
    void abandon_after_fork();

private:
    io_ring() = default;
    bool overflowed() const;
    bool completions_pending() const;
    // Has the kernel move pending completions into the queue (one system
    // call, only when there are any).
    void collect_pending();

    io_uring ring_{};
    bool owned_ = false;
};

}  // namespace ostrel::user
