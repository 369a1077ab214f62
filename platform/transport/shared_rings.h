// The memory a device connection's frames travel through once the host has
// admitted and opened it: one memfd, made by the host, sealed against
// resizing, handed to the client with the open's reply (SCM_RIGHTS). It holds
// two byte rings carrying exactly the frames of device_frames.h: requests
// (the client writes, the host reads) and replies (the other way). The
// socket stays for admission, the end of the connection and wake-ups.
//
// Each ring has one writer and one reader at a time. The positions are
// counts of bytes ever written and read; each side keeps its own position in
// its own memory and only publishes it, so a peer that scribbles over the
// shared page can make the other side see an impossible distance (which ends
// the connection) but never make it read or write outside the ring.
//
// Wake-ups: a reader about to sleep says so in its ring (reader_sleeping)
// and looks once more; a writer that publishes and finds the flag set takes
// it and sends one byte over the socket. The same for a writer waiting for
// room (writer_waiting), woken by the reader that makes room. The byte's
// value means nothing; whoever wakes looks at both rings again. Both flag and
// position are sequentially consistent: of a sleeper that sets its flag and
// looks, and a peer that publishes and looks at the flag, one sees the other.
#pragma once

#include <sched.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

namespace ostrel::transport::shared_rings {

inline constexpr std::uint32_t layout_magic = 0x4D48534F;  // "OSHM"
// Room for a 1 MiB transfer and its frame header in one piece; a larger
// frame passes in parts while the reader keeps up.
inline constexpr std::uint64_t ring_capacity = 2u << 20;
static_assert((ring_capacity & (ring_capacity - 1)) == 0, "positions wrap with a mask");

struct alignas(64) ring_state {
    std::atomic<std::uint64_t> written;           // the writer's position
    alignas(64) std::atomic<std::uint64_t> read;  // the reader's position
    alignas(64) std::atomic<std::uint32_t> reader_sleeping;
    std::atomic<std::uint32_t> writer_waiting;
};

struct control_page {
    std::uint32_t magic;  // layout_magic
    std::uint32_t reserved;
    std::uint64_t capacity;  // ring_capacity
    // The client has closed its handle: no request follows what its ring
    // holds now.
    alignas(64) std::atomic<std::uint32_t> client_closed;
    // The CPU each side last ran on when it began to poll: a hint only (the
    // polling policy's, poll_policy.h), which nothing else trusts.
    alignas(64) std::atomic<std::int32_t> host_cpu;
    std::atomic<std::int32_t> client_cpu;
    ring_state requests;
    ring_state replies;
};

inline constexpr std::size_t control_size = 4096;
static_assert(sizeof(control_page) <= control_size);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free && std::atomic<std::uint32_t>::is_always_lock_free,
              "shared between processes");
inline constexpr std::size_t request_data_offset = control_size;
inline constexpr std::size_t reply_data_offset = control_size + ring_capacity;
inline constexpr std::size_t mapping_size = control_size + 2 * ring_capacity;

// A side's view of one ring: the shared state, the data, and its own
// position (never read back from the shared page).
class ring_end {
public:
    ring_end() = default;
    ring_end(ring_state* state, std::uint8_t* data) : state_(state), data_(data) {}

    // -- writing --

    // Bytes that fit now; nullopt when the reader's published position is
    // impossible (the peer broke the ring).
    std::optional<std::uint64_t> room() const {
        const std::uint64_t read = state_->read.load(std::memory_order_acquire);
        const std::uint64_t used = mine_ - read;
        if (used > ring_capacity) return std::nullopt;
        return ring_capacity - used;
    }
    // Copies `size` bytes (no more than room()) and advances the own position.
    void put(const void* from, std::uint64_t size) {
        copy_in(mine_, static_cast<const std::uint8_t*>(from), size);
        mine_ += size;
    }
    // Makes what was put visible; true when the reader sleeps and must be woken.
    bool publish_written() {
        state_->written.store(mine_, std::memory_order_seq_cst);
        return take_flag(state_->reader_sleeping);
    }
    // Before waiting for room: true when there is room after all (the flag is
    // taken back), or the ring is broken (room() says which).
    bool announce_waiting_for_room() {
        state_->writer_waiting.store(1, std::memory_order_seq_cst);
        const auto free = room();
        if (free && *free == 0) return false;
        state_->writer_waiting.store(0, std::memory_order_relaxed);
        return true;
    }

    // -- reading --

    // Bytes waiting; nullopt when the writer's published position is impossible.
    std::optional<std::uint64_t> waiting() const {
        const std::uint64_t written = state_->written.load(std::memory_order_acquire);
        const std::uint64_t ready = written - mine_;
        if (ready > ring_capacity) return std::nullopt;
        return ready;
    }
    // Copies `size` bytes (no more than waiting()) out and advances.
    void take(void* into, std::uint64_t size) {
        copy_out(mine_, static_cast<std::uint8_t*>(into), size);
        mine_ += size;
    }
    // Copies `size` bytes (no more than waiting()) out without advancing:
    // a copy, so what is judged is what is used, whatever the peer writes
    // into the ring meanwhile.
    void peek(void* into, std::uint64_t size) const { copy_out(mine_, static_cast<std::uint8_t*>(into), size); }
    // Where the next `size` bytes (no more than waiting()) lie: one piece,
    // or two when they wrap. For copying them out once, straight to where
    // they go; nothing read through it may be judged, as the peer may
    // change the bytes at any time.
    struct pieces {
        const std::uint8_t* first;
        std::uint64_t first_size;
        const std::uint8_t* second;
        std::uint64_t second_size;
    };
    pieces view(std::uint64_t size) const {
        const std::uint64_t at = mine_ & (ring_capacity - 1);
        const std::uint64_t first = size < ring_capacity - at ? size : ring_capacity - at;
        return {data_ + at, first, data_, size - first};
    }
    // Advances past `size` bytes (no more than waiting()) without reading them.
    void skip(std::uint64_t size) { mine_ += size; }
    // Makes the room visible; true when the writer waits and must be woken.
    bool publish_read() {
        state_->read.store(mine_, std::memory_order_seq_cst);
        return take_flag(state_->writer_waiting);
    }
    // Before the reader sleeps: true when something came after all (the flag
    // is taken back), or the ring is broken (waiting() says which).
    bool announce_sleeping() {
        state_->reader_sleeping.store(1, std::memory_order_seq_cst);
        const auto ready = waiting();
        if (ready && *ready == 0) return false;
        state_->reader_sleeping.store(0, std::memory_order_relaxed);
        return true;
    }
    void stop_sleeping() { state_->reader_sleeping.store(0, std::memory_order_relaxed); }

private:
    static bool take_flag(std::atomic<std::uint32_t>& flag) {
        return flag.load(std::memory_order_seq_cst) != 0 && flag.exchange(0, std::memory_order_seq_cst) != 0;
    }
    void copy_in(std::uint64_t position, const std::uint8_t* from, std::uint64_t size) {
        const std::uint64_t at = position & (ring_capacity - 1);
        const std::uint64_t first = size < ring_capacity - at ? size : ring_capacity - at;
        std::memcpy(data_ + at, from, first);
        std::memcpy(data_, from + first, size - first);
    }
    void copy_out(std::uint64_t position, std::uint8_t* into, std::uint64_t size) const {
        const std::uint64_t at = position & (ring_capacity - 1);
        const std::uint64_t first = size < ring_capacity - at ? size : ring_capacity - at;
        std::memcpy(into, data_ + at, first);
        std::memcpy(into + first, data_, size - first);
    }

    ring_state* state_ = nullptr;
    std::uint8_t* data_ = nullptr;
    std::uint64_t mine_ = 0;
};

// One wake-up byte; a full socket already holds one the peer has not read.
// `mine`: this side's CPU hint (the polling policy's), noted first, since the woken peer
// may well be put on this CPU.
inline void send_wake(int socket, std::atomic<std::int32_t>& mine) {
    mine.store(::sched_getcpu(), std::memory_order_relaxed);
    const std::uint8_t byte = 1;
    ssize_t sent;
    do {
        sent = ::send(socket, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
}

enum class socket_state : std::uint8_t { quiet, woken, ended };

// How far drain_wakes reads. would_block: until the socket says it is
// empty. short_read: a read that leaves part of the buffer unfilled ends it
// without a second read to hear EAGAIN: the stream held no more then, and
// what comes after (another byte, or the peer's end) makes the caller's next
// poll of the socket fire at once.
enum class drain_until : std::uint8_t { would_block, short_read };

// Reads the wake-up bytes that have arrived, without blocking: ended when
// the peer has closed its end (or the socket failed).
inline socket_state drain_wakes(int socket, drain_until until = drain_until::would_block) {
    std::uint8_t bytes[64];
    socket_state state = socket_state::quiet;
    for (;;) {
        const ssize_t got = ::recv(socket, bytes, sizeof bytes, MSG_DONTWAIT);
        if (got > 0) {
            state = socket_state::woken;
            if (until == drain_until::short_read && static_cast<std::size_t>(got) < sizeof bytes) return state;
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return state;
        return socket_state::ended;
    }
}

}  // namespace ostrel::transport::shared_rings
