// CreateFileW on a device interface: connect to the port host's socket and
// ask it to open a file object, with the access and share mode the caller
// gave. The host answers with the status of the create (and refuses a peer
// that it does not admit, as Windows refuses all but administrators) and,
// when it succeeded, hands over the connection's shared rings.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/transport/device_frames.h"
#include "platform/transport/shared_mapping.h"
#include "platform/user/linux/device.h"
#include "platform/user/linux/device_object.h"
#include "platform/user/linux/status_map.h"

namespace platform_user {
namespace {

HANDLE fail(DWORD error) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
}

HANDLE fail_closing(int fd, DWORD error) {
    ::close(fd);
    return fail(error);
}

// What CreateFileW reports when the socket cannot be reached: a socket that
// nobody listens on any more is a device that has gone, as a stale
// interface path is on Windows.
DWORD connect_error(int error) {
    switch (error) {
    case ECONNREFUSED:
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    default: return error_from_errno(error);
    }
}

bool connect_to(int fd, const sockaddr_un& address, int& error) {
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    if (errno != EINTR) {
        error = errno;
        return false;
    }
    // Interrupted: the connection goes on being made; wait for its outcome.
    pollfd done{fd, POLLOUT, 0};
    while (poll(&done, 1, -1) < 0)
        if (errno != EINTR) {
            error = errno;
            return false;
        }
    socklen_t length = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    return error == 0;
}

bool send_all(int fd, const void* data, std::size_t size) {
    auto* at = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        ssize_t sent = send(fd, at, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        at += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

}  // namespace

HANDLE open_device(const std::string& socket_path, DWORD desired_access, DWORD share_mode, DWORD flags) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof address.sun_path) return fail(ERROR_FILENAME_EXCED_RANGE);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(error_from_errno(errno));
    int error = 0;
    if (!connect_to(fd, address, error)) return fail_closing(fd, connect_error(error));

    const device_frames::open_header request{device_frames::open_magic, desired_access, share_mode, 0};
    device_frames::reply_header reply{};
    int rings_fd = -1;
    // A host that goes away in the middle of the open is a device that has
    // gone. One that refuses the peer answers at once and closes, maybe
    // before the open is sent: its answer is read all the same.
    [[maybe_unused]] const bool sent = send_all(fd, &request, sizeof request);
    if (!shared_rings::receive_with_descriptor(fd, &reply, sizeof reply, rings_fd))
        return fail_closing(fd, ERROR_FILE_NOT_FOUND);
    shared_rings::mapping rings = rings_fd >= 0 ? shared_rings::mapping::attach(rings_fd) : shared_rings::mapping{};
    if (rings_fd >= 0) ::close(rings_fd);  // the mapping keeps the memory
    if (reply.magic != device_frames::reply_magic || reply.id != device_frames::open_reply_id ||
        reply.output_length != 0)
        return fail_closing(fd, ERROR_GEN_FAILURE);
    if (!status_succeeded(reply.status)) return fail_closing(fd, error_from_status(reply.status));
    if (!rings) return fail_closing(fd, ERROR_GEN_FAILURE);  // an open without its rings

    HANDLE handle =
        handles::publish(std::make_unique<device_object>(fd, std::move(rings), (flags & FILE_FLAG_OVERLAPPED) != 0));
    if (handle == nullptr) return fail(ERROR_TOO_MANY_OPEN_FILES);  // the object closed the socket
    SetLastError(ERROR_SUCCESS);
    return handle;
}

}  // namespace platform_user
