// One client connection: one file object on an adapter's device.
//
// Its thread reads the open from the socket and answers it, handing the
// client the connection's shared rings (shared_rings.h). From then on it
// takes the request frames from the request ring, checks each as a frame,
// and hands it to the port (submit_ioctl): a large frame goes from the ring
// straight into the request's system buffer as its bytes arrive, others
// through the inbox. Whichever thread completes a request writes its reply
// into the reply ring (reply_sender), from the system buffer itself. The socket
// carries only wake-ups and the end. When the connection ends, for whatever
// reason (the client closed it or died, it broke the frame format or the
// ring, the adapter went, the host stops), the file object is closed as the
// I/O manager closes it after the last handle: IRP_MJ_CLEANUP, then
// IRP_MJ_CLOSE once its requests are done.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "net/peer_admission.h"
#include "platform/shared/poll_policy.h"
#include "platform/transport/shared_mapping.h"
#include "server/device_transport/reply_sender.h"
#include "platform/port/port_host.h"

namespace ostrel::server::device_transport {

class device_connection {
public:
    // Owns `socket` (accepted, non-blocking). A peer whose open has not
    // arrived within `open_timeout` of start() is let go. Past `in_flight`,
    // the client's frames wait in its ring until requests leave.
    device_connection(port::port_host& host, const ostrel::net::peer_admission& admission, int socket, port::adapter_id adapter,
                      std::chrono::milliseconds open_timeout, in_flight_bounds in_flight);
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
    // Nothing has come in its request ring since it connected (it may have
    // opened): it can give way to a new peer when the connections are full.
    bool idle() const { return !sent_a_request_.load(std::memory_order_acquire); }
    port::adapter_id adapter() const { return adapter_; }
    int socket() const { return socket_; }  // open as long as the connection lives

private:
    void run();
    void ended_by(const std::exception& error) noexcept;
    bool open_file();
    void serve();
    bool poll_briefly();  // true: something came
    enum class slept { woken, timed_out, failed };
    slept sleep(const ostrel::poll_policy::clock::duration* length);
    void send_remaining();
    bool receive();  // false: the peer has gone, or broke the ring
    std::uint64_t take_direct_frames(std::uint64_t waiting);
    bool take_frames();  // false: a malformed frame
    void grow_for_frame_under_way(std::uint64_t arriving);
    // `input`: the frame's input, copied out of the ring or the inbox; it
    // becomes the request's system buffer.
    void handle(const ostrel::transport::device_frames::request_header& header, std::vector<std::uint8_t>&& input);
    void answer_now(std::uint64_t id, NTSTATUS status);
    void completed(reply_record* record, const port::service_result& result) noexcept;
    // Before serving: blocks until the deadline, but yields to end_now.
    bool read_exactly(void* data, std::size_t size, std::chrono::steady_clock::time_point deadline);
    void wake() noexcept;

    port::port_host& host_;
    const ostrel::net::peer_admission& admission_;
    const int socket_;
    const int wake_fd_;
    int rings_fd_ = -1;  // handed to the client with the open's reply, then closed
    ostrel::transport::shared_rings::mapping rings_;
    ostrel::transport::shared_rings::ring_end requests_;  // this thread's own
    const port::adapter_id adapter_;
    const std::chrono::milliseconds open_timeout_;
    std::optional<port::file_id> file_;
    std::uint32_t granted_ = 0;  // device_frames' read and write bits
    reply_sender sender_;

    // A large frame whose input is still arriving, straight into what will
    // be its system buffer (take_direct_frames).
    struct frame_under_way {
        ostrel::transport::device_frames::request_header header;
        std::vector<std::uint8_t> input;
    };
    std::optional<frame_under_way> under_way_;
    static void grow_for_input(frame_under_way& frame, std::uint64_t arriving);

    std::vector<std::uint8_t> inbox_;
    std::size_t inbox_begin_ = 0;
    std::size_t inbox_end_ = 0;

    std::atomic<std::size_t> in_port_{0};  // requests submitted and not yet completed
    std::atomic<bool> answering_only_{false};
    std::atomic<bool> stopping_{false};
    bool ring_broken_ = false;
    ostrel::poll_policy::flow poll_window_;  // this thread's own
    ostrel::poll_policy::clock::time_point wait_began_;
    bool woken_ = true;  // the socket is read on the first round after a sleep
    unsigned rounds_without_socket_ = 0;
    std::atomic<bool> sent_a_request_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace ostrel::server::device_transport
