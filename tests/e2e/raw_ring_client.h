// A device client written by hand, below the Win32 layer: it connects, opens,
// maps the rings the host hands over and moves frames through them itself,
// so that a test can break the rules (malformed frames, scribbled ring
// positions, a client that stops reading) or watch what the host does.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/transport/device_frames.h"
#include "platform/transport/shared_mapping.h"
#include "tests/e2e/child_process.h"

namespace ostrel::e2e::testing {

// A stream socket connected to the Unix socket at `path`, or -1.
inline int connect_unix(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class raw_ring_client {
public:
    explicit raw_ring_client(const std::string& path) : fd_(connect_unix(path)), connected_(fd_ >= 0) {}
    ~raw_ring_client() {
        if (fd_ >= 0) close(fd_);
    }
    raw_ring_client(const raw_ring_client&) = delete;
    raw_ring_client& operator=(const raw_ring_client&) = delete;

    // The open, and the rings that come with a successful one.
    bool open(std::uint32_t access = 0xC0000000u /* GENERIC_READ | GENERIC_WRITE */) {
        ostrel::transport::device_frames::open_header request{ostrel::transport::device_frames::open_magic, access, 0, 0};
        ostrel::transport::device_frames::reply_header reply{};
        int rings_fd = -1;
        if (!connected_ || send(fd_, &request, sizeof request, MSG_NOSIGNAL) != sizeof request ||
            !ostrel::transport::shared_rings::receive_with_descriptor(fd_, &reply, sizeof reply, rings_fd))
            return false;
        if (rings_fd >= 0) {
            rings_ = ostrel::transport::shared_rings::mapping::attach(rings_fd);
            ::close(rings_fd);
            requests_ = rings_.requests();
            replies_ = rings_.replies();
        }
        return reply.status == 0 && rings_;
    }

    // Writes bytes into the request ring as they come (a frame may be cut
    // anywhere), waiting for room; false when the host does not make room
    // within the hang limit.
    bool write_bytes(const void* data, std::size_t size) {
        auto* from = static_cast<const std::uint8_t*>(data);
        const auto give_up = std::chrono::steady_clock::now() + hang_limit;
        while (size > 0) {
            const auto room = requests_.room();
            if (!room) return false;
            if (*room == 0) {
                publish();
                if (!requests_.announce_waiting_for_room() && !sleep_until(give_up)) return false;
                continue;
            }
            const std::size_t part = std::min<std::uint64_t>(*room, size);
            requests_.put(from, part);
            from += part;
            size -= part;
        }
        publish();
        return true;
    }
    bool send_request(std::uint64_t id, const std::vector<std::uint8_t>& input, std::uint32_t output_length,
                      std::uint32_t code) {
        ostrel::transport::device_frames::request_header header{ostrel::transport::device_frames::request_magic, code, id,
                                             static_cast<std::uint32_t>(input.size()), output_length};
        std::vector<std::uint8_t> frame(sizeof header + input.size());
        std::memcpy(frame.data(), &header, sizeof header);
        if (!input.empty()) std::memcpy(frame.data() + sizeof header, input.data(), input.size());
        return write_bytes(frame.data(), frame.size());
    }

    // Reads exactly `size` bytes of replies, sleeping as kelvad does; false
    // when the host ends the connection first or sends nothing within the
    // hang limit.
    bool receive(void* data, std::size_t size) {
        auto* into = static_cast<std::uint8_t*>(data);
        const auto give_up = std::chrono::steady_clock::now() + hang_limit;
        while (size > 0) {
            const auto waiting = replies_.waiting();
            if (!waiting) return false;
            if (*waiting == 0) {
                if (!replies_.announce_sleeping() && !sleep_until(give_up)) return false;
                replies_.stop_sleeping();
                continue;
            }
            const std::size_t part = std::min<std::uint64_t>(*waiting, size);
            replies_.take(into, part);
            into += part;
            size -= part;
            if (replies_.publish_read()) ostrel::transport::shared_rings::send_wake(fd_, cpu_);
        }
        return true;
    }

    // True when the host ends the connection (within the hang limit) and
    // has left nothing more in the reply ring.
    bool ended_by_host() {
        pollfd watched{fd_, POLLIN, 0};
        const auto give_up = std::chrono::steady_clock::now() + hang_limit;
        while (std::chrono::steady_clock::now() < give_up) {
            if (ostrel::transport::shared_rings::drain_wakes(fd_) == ostrel::transport::shared_rings::socket_state::ended) {
                const auto waiting = replies_.waiting();
                return waiting && *waiting == 0;
            }
            poll(&watched, 1, 100);
        }
        return false;
    }

    // As CloseHandle says it: no request follows.
    void end_writing() {
        rings_.control()->client_closed.store(1, std::memory_order_seq_cst);
        ostrel::transport::shared_rings::send_wake(fd_, cpu_);
    }

    ostrel::transport::shared_rings::control_page& control() { return *rings_.control(); }
    int socket() const { return fd_; }

private:
    void publish() {
        if (requests_.publish_written()) ostrel::transport::shared_rings::send_wake(fd_, cpu_);
    }
    // Sleeps until a wake-up byte or the end comes; false at `give_up` or the end.
    bool sleep_until(std::chrono::steady_clock::time_point give_up) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd watched{fd_, POLLIN, 0};
            poll(&watched, 1, static_cast<int>(left.count()));
            switch (ostrel::transport::shared_rings::drain_wakes(fd_)) {
                case ostrel::transport::shared_rings::socket_state::woken:
                    return true;
                case ostrel::transport::shared_rings::socket_state::ended:
                    return false;
                case ostrel::transport::shared_rings::socket_state::quiet:
                    break;
            }
        }
    }

    int fd_ = -1;
    bool connected_ = false;
    ostrel::transport::shared_rings::mapping rings_;
    ostrel::transport::shared_rings::ring_end requests_;
    ostrel::transport::shared_rings::ring_end replies_;
    std::atomic<std::int32_t> cpu_{-1};  // not shared: this client never polls
};

}  // namespace ostrel::e2e::testing
