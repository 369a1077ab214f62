// One client connection: one file object on an adapter's device.
//
// Its thread reads the open and the request frames, hands each request to
// the port (submit_ioctl) and sends the replies the port completes
// (reply_sender). When the connection ends, for whatever reason (the client
// closed it or died, it broke the frame format, the adapter went, the host
// stops), the file object is closed as the I/O manager closes it after the
// last handle: IRP_MJ_CLEANUP, then IRP_MJ_CLOSE once its requests are done.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "net/peer_admission.h"
#include "server/device_transport/reply_sender.h"
#include "platform/port/port_host.h"

namespace ostrel_host {

class device_connection {
public:
    // Owns `socket` (accepted, non-blocking).
    device_connection(port_host& host, const ostrel::net::peer_admission& admission, int socket, adapter_id adapter);
    ~device_connection();  // ends the connection and waits for its thread
    device_connection(const device_connection&) = delete;
    device_connection& operator=(const device_connection&) = delete;

    void start();
    // The adapter is going: requests from now on fail with
    // STATUS_DEVICE_NOT_CONNECTED, and the connection ends once those in
    // flight are answered.
    void end_when_answered();
    // The host stops: the connection ends now.
    void end_now();
    bool finished() const { return finished_.load(std::memory_order_acquire); }
    adapter_id adapter() const { return adapter_; }
    int socket() const { return socket_; }  // open as long as the connection lives

private:
    void run();
    bool open_file();
    void serve();
    bool poll_briefly(pollfd (&watched)[2]);  // true: something is ready
    void send_remaining();
    bool receive();      // false: the peer has gone or the socket failed
    bool take_frames();  // false: a malformed frame
    void handle(const device_frames::request_header& header, std::span<const std::uint8_t> input);
    void answer_now(std::uint64_t id, NTSTATUS status);
    void completed(reply_record* record, const service_result& result) noexcept;
    bool read_exactly(void* data, std::size_t size);  // before serving: blocks, but yields to end_now
    void wake() noexcept;

    port_host& host_;
    const ostrel::net::peer_admission& admission_;
    const int socket_;
    const int wake_fd_;
    const adapter_id adapter_;
    std::optional<file_id> file_;
    std::uint32_t granted_ = 0;  // device_frames' read and write bits
    reply_sender sender_;

    std::vector<std::uint8_t> inbox_;
    std::size_t inbox_begin_ = 0;
    std::size_t inbox_end_ = 0;

    std::atomic<std::size_t> in_port_{0};  // requests submitted and not yet completed
    std::atomic<bool> answering_only_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace ostrel_host
