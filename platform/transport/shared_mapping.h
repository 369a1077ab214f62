// The shared memory of one device connection (shared_rings.h): made and
// sealed by the host, handed over with the open's reply, mapped by both.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "platform/transport/shared_rings.h"

namespace ostrel::transport::shared_rings {

class mapping {
public:
    mapping() = default;
    mapping(mapping&& other) noexcept : base_(std::exchange(other.base_, nullptr)) {}
    mapping& operator=(mapping&& other) noexcept {
        if (this != &other) {
            unmap();
            base_ = std::exchange(other.base_, nullptr);
        }
        return *this;
    }
    mapping(const mapping&) = delete;
    mapping& operator=(const mapping&) = delete;
    ~mapping() { unmap(); }

    explicit operator bool() const { return base_ != nullptr; }

    // The host's: a new memfd of the layout's size, sealed so that no peer
    // can shrink it under the host (which would turn its reads into faults).
    // Returns the descriptor to hand over (-1 and an empty mapping on failure).
    static mapping create(int& descriptor) {
        descriptor = -1;
        const int fd = ::memfd_create("ostrel-device-rings", MFD_CLOEXEC | MFD_ALLOW_SEALING);
        if (fd < 0) return {};
        if (::ftruncate(fd, static_cast<off_t>(mapping_size)) != 0 ||
            ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
            ::close(fd);
            return {};
        }
        mapping made = map(fd);
        if (!made) {
            ::close(fd);
            return {};
        }
        auto* control = new (made.base_) control_page{};
        control->magic = layout_magic;
        control->capacity = ring_capacity;
        descriptor = fd;
        return made;
    }

    // The client's: the host's memfd, if it has the layout's size and marks.
    static mapping attach(int fd) {
        struct stat status {};
        if (::fstat(fd, &status) != 0 || static_cast<std::size_t>(status.st_size) != mapping_size) return {};
        mapping attached = map(fd);
        if (attached && (attached.control()->magic != layout_magic || attached.control()->capacity != ring_capacity))
            return {};
        return attached;
    }

    control_page* control() const { return static_cast<control_page*>(base_); }
    // Each side takes its two ends once, when the connection starts.
    ring_end requests() const {
        return base_ ? ring_end{&control()->requests, bytes() + request_data_offset} : ring_end{};
    }
    ring_end replies() const { return base_ ? ring_end{&control()->replies, bytes() + reply_data_offset} : ring_end{}; }

private:
    static mapping map(int fd) {
        void* at = ::mmap(nullptr, mapping_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        mapping made;
        if (at != MAP_FAILED) made.base_ = at;
        return made;
    }
    std::uint8_t* bytes() const { return static_cast<std::uint8_t*>(base_); }
    void unmap() {
        if (base_ != nullptr) ::munmap(base_, mapping_size);
        base_ = nullptr;
    }

    void* base_ = nullptr;
};

// Sends `size` bytes at once with `descriptor` attached (-1: none).
inline bool send_with_descriptor(int socket, const void* data, std::size_t size, int descriptor) {
    iovec part{const_cast<void*>(data), size};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
    if (descriptor >= 0) {
        message.msg_control = space;
        message.msg_controllen = sizeof space;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
    }
    ssize_t sent;
    do {
        sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(size);
}

// Receives exactly `size` bytes and the descriptor that came with them (-1:
// none). Blocks.
inline bool receive_with_descriptor(int socket, void* data, std::size_t size, int& descriptor) {
    descriptor = -1;
    auto* at = static_cast<std::uint8_t*>(data);
    while (size > 0) {
        iovec part{at, size};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
        message.msg_control = space;
        message.msg_controllen = sizeof space;
        const ssize_t got = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header))
            if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS &&
                header->cmsg_len == CMSG_LEN(sizeof(int)) && descriptor < 0)
                std::memcpy(&descriptor, CMSG_DATA(header), sizeof descriptor);
        at += got;
        size -= static_cast<std::size_t>(got);
    }
    if (size == 0) return true;
    if (descriptor >= 0) ::close(descriptor);
    descriptor = -1;
    return false;
}

}  // namespace ostrel::transport::shared_rings
