// CreateFileW on a device interface: connect to the port host's socket and
// ask it to open a file object, with the access and share mode the caller
// gave. The host answers with the status of the create (and refuses a peer
// that it does not admit, as Windows refuses all but administrators) and,
// when it succeeded, hands over the connection's shared rings.
//
// Only a host run by root or by the owner of the device directory is asked:
// on Windows only the system serves a device, and anyone else listening
// here could only have put the socket in a directory that others may write;
// it would see every command and its data.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/transport/device_frames.h"
#include "platform/transport/shared_mapping.h"
#include "platform/user/linux/device.h"
#include "platform/user/linux/device_object.h"
#include "platform/user/linux/last_error.h"
#include "platform/user/linux/status_map.h"

namespace ostrel::user {
namespace {

HANDLE fail_closing(int fd, DWORD error) {
    ::close(fd);
    return fail<HANDLE>(error);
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

// The directory that holds the interface's class folder, in which the
// socket lies: <device directory>/{class}/<interface>.
std::string device_directory_of(const std::string& socket_path) {
    std::string directory = socket_path;
    for (int level = 0; level < 2; ++level) {
        const auto slash = directory.rfind('/');
        if (slash == std::string::npos) return ".";
        directory.erase(slash == 0 ? 1 : slash);
    }
    return directory;
}

// Whether the process listening at the other end is one that may serve the
// device. Its credentials are those it had when it began to listen.
bool served_by_trusted_host(int fd, const std::string& socket_path) {
    ucred server{};
    socklen_t length = sizeof server;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &server, &length) != 0 || length != sizeof server) return false;
    if (server.uid == 0) return true;
    struct stat directory;
    return stat(device_directory_of(socket_path).c_str(), &directory) == 0 && S_ISDIR(directory.st_mode) &&
           directory.st_uid == server.uid;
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
    if (socket_path.size() >= sizeof address.sun_path) return fail<HANDLE>(ERROR_FILENAME_EXCED_RANGE);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);

    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail<HANDLE>(error_from_errno(errno));
    int error = 0;
    if (!connect_to(fd, address, error)) return fail_closing(fd, connect_error(error));
    // Refused before it is told anything, as a device whose security does
    // not let this program in.
    if (!served_by_trusted_host(fd, socket_path)) return fail_closing(fd, ERROR_ACCESS_DENIED);

    const ostrel::transport::device_frames::open_header request{ostrel::transport::device_frames::open_magic, desired_access, share_mode, 0};
    ostrel::transport::device_frames::reply_header reply{};
    int rings_fd = -1;
    // A host that goes away in the middle of the open is a device that has
    // gone. One that refuses the peer answers at once and closes, maybe
    // before the open is sent: its answer is read all the same.
    [[maybe_unused]] const bool sent = send_all(fd, &request, sizeof request);
    if (!ostrel::transport::shared_rings::receive_with_descriptor(fd, &reply, sizeof reply, rings_fd))
        return fail_closing(fd, ERROR_FILE_NOT_FOUND);
    ostrel::transport::shared_rings::mapping rings = rings_fd >= 0 ? ostrel::transport::shared_rings::mapping::attach(rings_fd) : ostrel::transport::shared_rings::mapping{};
    if (rings_fd >= 0) ::close(rings_fd);  // the mapping keeps the memory
    if (reply.magic != ostrel::transport::device_frames::reply_magic || reply.id != ostrel::transport::device_frames::open_reply_id ||
        reply.output_length != 0)
        return fail_closing(fd, ERROR_GEN_FAILURE);
    if (!status_succeeded(reply.status)) return fail_closing(fd, error_from_status(reply.status));
    if (!rings) return fail_closing(fd, ERROR_GEN_FAILURE);  // an open without its rings

    HANDLE handle =
        handles::publish(std::make_unique<device_object>(fd, std::move(rings), (flags & FILE_FLAG_OVERLAPPED) != 0));
    if (handle == nullptr) return fail<HANDLE>(ERROR_TOO_MANY_OPEN_FILES);  // the object closed the socket
    SetLastError(ERROR_SUCCESS);
    return handle;
}

}  // namespace ostrel::user
