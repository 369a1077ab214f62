#include "platform/user/linux/io_ring.h"

#include <atomic>
#include <cerrno>

#include "platform/user/linux/fault_point.h"

namespace ostrel::user {
namespace {

// The submission queue only has to hold what one thread queues between two
// submissions; completions can outnumber it by far, because any number of
// operations may be in flight. With IORING_FEAT_NODROP the kernel keeps
// completions beyond the completion queue instead of dropping them.
constexpr unsigned submission_entries = 256;
constexpr unsigned completion_entries = 4096;

// The kernel may map a new ring where an ended thread's ring was. liburing
// maps and unmaps by raw system calls, which a race detector does not see:
// without an order of its own between the old ring's last use and the new
// ring's first, it takes the new thread's first writes for a race with the
// old thread's last. Each exit and creation passes through this one word.
std::atomic<unsigned> ring_generations{0};

}  // namespace

std::unique_ptr<io_ring> io_ring::create() {
    if (injected_fault(ostrel::user::fault::call::IoRing)) return nullptr;
    std::unique_ptr<io_ring> created(new io_ring);
    // Completions are not to interrupt the thread (an IPI and a trip
    // through the kernel each): they wait for its next entry into the
    // kernel, which its polls make as soon as the ring's flag says some are
    // pending (completions_ready). A kernel without these flags gets the
    // old way.
    io_uring_params params{};
    params.flags = IORING_SETUP_CQSIZE | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG;
    params.cq_entries = completion_entries;
    if (io_uring_queue_init_params(submission_entries, &created->ring_, &params) < 0) {
        params = io_uring_params{};
        params.flags = IORING_SETUP_CQSIZE;
        params.cq_entries = completion_entries;
        if (io_uring_queue_init_params(submission_entries, &created->ring_, &params) < 0) return nullptr;
    }
    ring_generations.fetch_add(1, std::memory_order_acq_rel);
    created->owned_ = true;
    if ((params.features & IORING_FEAT_NODROP) == 0) {
        // Completions could be lost when more are in flight than the queue
        // holds; such a kernel gets the fallback instead.
        return nullptr;
    }
    return created;
}

io_ring::~io_ring() {
    if (!owned_) return;
    ring_generations.fetch_add(1, std::memory_order_acq_rel);
    io_uring_queue_exit(&ring_);
}

int io_ring::submit() {
    int result;
    do {
        result = io_uring_submit(&ring_);
    } while (result == -EINTR);
    return result;
}

bool io_ring::has_unsubmitted() const {
    return io_uring_sq_ready(&ring_) > 0;
}
unsigned io_ring::unsubmitted() const {
    return io_uring_sq_ready(&ring_);
}

void io_ring::submit_and_wait(const std::int64_t* timeout_ns) {
    io_uring_cqe* cqe;
    if (timeout_ns == nullptr) {
        io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, nullptr, nullptr);
        return;
    }
    __kernel_timespec ts;
    ts.tv_sec = *timeout_ns / 1'000'000'000;
    ts.tv_nsec = *timeout_ns % 1'000'000'000;
    // -ETIME, -EINTR and the like only end this round; the caller re-checks.
    io_uring_submit_and_wait_timeout(&ring_, &cqe, 1, &ts, nullptr);
}

bool io_ring::overflowed() const {
    return (IO_URING_READ_ONCE(*ring_.sq.kflags) & IORING_SQ_CQ_OVERFLOW) != 0;
}

bool io_ring::completions_pending() const {
    return (IO_URING_READ_ONCE(*ring_.sq.kflags) & IORING_SQ_TASKRUN) != 0;
}

void io_ring::collect_pending() {
    if (completions_pending()) io_uring_get_events(&ring_);
}

void io_ring::abandon_after_fork() {
    // The child's mappings and descriptor are its own copies; dropping them
    // leaves the parent's ring untouched.
    if (owned_) io_uring_queue_exit(&ring_);
    owned_ = false;
}

}  // namespace ostrel::user
