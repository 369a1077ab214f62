// A device handle: an open connection to a port host (one file object
// there) and the access it was opened with.
#pragma once

#include <memory>

#include "platform/user/linux/device_channel.h"
#include "platform/user/linux/handle_table.h"

namespace ostrel::user {

class device_object final : public object {
public:
    static constexpr object_kind object_type = object_kind::device;

    device_object(int socket, ostrel::transport::shared_rings::mapping rings, bool overlapped)
        : object(object_type),
          channel_(std::make_shared<device_channel>(socket, std::move(rings))),
          overlapped_(overlapped) {}

    // DeviceIoControl. With an OVERLAPPED on a handle opened for overlapped
    // I/O it fails with ERROR_IO_PENDING and completes later; otherwise it
    // waits (not alertably) for the reply.
    BOOL device_io_control(DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size, LPDWORD returned,
                           LPOVERLAPPED overlapped) override;

    // The last handle went: the connection ends, which the host turns into
    // IRP_MJ_CLEANUP and IRP_MJ_CLOSE.
    BOOL on_handle_closed() override;

    device_channel& channel() { return *channel_; }

private:
    // Shared with the threads that read its replies, which may outlive the
    // handle by a little.
    std::shared_ptr<device_channel> channel_;
    bool overlapped_;  // FILE_FLAG_OVERLAPPED
};

}  // namespace ostrel::user
