// Time stamps at the hops of one command through the host build, for the
// latency budget of bench/e2e: where the microseconds of a command go.
//
// When OSTREL_HOP_TRACE names a file, each process that marks a hop maps it
// (the host and kelvad share it) and, while the file's armed word is set,
// appends (hop, CLOCK_MONOTONIC nanoseconds) to it. Without the variable a
// mark costs one load and a branch. The clock is the same in every process
// on the machine, so one command's marks line up across them; with one
// command in flight at a time they come in the command's own order.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace ostrel::hop_trace {

enum class hop : std::uint32_t {
    submitted,          // the host's caller hands the command to the port
    worker_woken,       // a KEVENT wait returned after sleeping (the driver's client worker)
    reply_ready,        // the port completed a device-control request: its reply is ready
    reply_sent,         // the reply has left the host's end of the transport
    reply_received,     // kelvad's end has the reply and completes its OVERLAPPED
    file_io_started,    // a ReadFileEx / WriteFileEx reached the kernel's queue
    file_io_completed,  // its completion was reaped
    request_sent,       // kelvad's end has sent a device-control request
    request_received,   // the host's end hands a request to the port
    command_completed,  // the miniport completed the command's request block
    caller_woken,       // the host's caller saw the completion
    // Finer marks inside kelvad's layer, for a closer look at its own share
    // (the dump of bench/e2e shows them; its budget does not chain them).
    client_woken,          // a kelvad thread's block returned after sleeping in the kernel
    transfers_submitted,   // queued file transfers went to the kernel
    client_wake_sent,      // kelvad's end woke the host
    device_wait_returned,  // a wait for a device-control request returned it done
    count
};

inline constexpr const char* hop_names[] = {
    "submitted",     "worker woken", "reply ready",      "reply sent",        "reply received", "file I/O started",
    "file I/O done", "request sent", "request received", "command completed", "caller woken",
    "client woken",  "transfers submitted", "client wake sent", "device wait returned",
};
static_assert(std::size(hop_names) == static_cast<std::size_t>(hop::count));

struct mark_record {
    std::uint64_t nanoseconds;
    std::uint32_t which;  // a hop
    std::uint32_t reserved;
};

inline constexpr std::uint64_t capacity = 1u << 20;

struct trace_file {
    std::atomic<std::uint32_t> armed;
    std::uint32_t reserved;
    std::atomic<std::uint64_t> next;  // marks taken; those past capacity are dropped
    mark_record marks[capacity];
};

inline constexpr std::size_t file_size = sizeof(trace_file);
inline constexpr const char* variable = "OSTREL_HOP_TRACE";

// Maps the file once per process (null: no tracing).
inline trace_file* mapped() {
    static trace_file* const file = []() -> trace_file* {
        const char* path = std::getenv(variable);
        if (path == nullptr || *path == 0) return nullptr;
        const int fd = ::open(path, O_RDWR | O_CLOEXEC);
        if (fd < 0) return nullptr;
        void* at = ::mmap(nullptr, file_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        return at == MAP_FAILED ? nullptr : static_cast<trace_file*>(at);
    }();
    return file;
}

// Appends a mark with any code: the trace's own hops, or the codes that
// other layers (the iSCSI session, a bench's initiator) take past them.
inline void mark_code(std::uint32_t code) noexcept {
    trace_file* file = mapped();
    if (file == nullptr || file->armed.load(std::memory_order_relaxed) == 0) return;
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t slot = file->next.fetch_add(1, std::memory_order_relaxed);
    if (slot >= capacity) return;
    file->marks[slot] = {static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
                             static_cast<std::uint64_t>(now.tv_nsec),
                         code, 0};
}

inline void mark(hop which) noexcept {
    mark_code(static_cast<std::uint32_t>(which));
}

}  // namespace ostrel::hop_trace
