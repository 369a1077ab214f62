// The device transport, host end: the adapters' device interfaces as Unix
// sockets in the device directory, and one file object per connection.
//
// While the driver has an interface enabled on a started adapter, a socket
// listens at DIR/{class-guid}/NAME (NAME from the interface's symbolic link,
// "ROOT#OSTREL#0000" for the first adapter); it is removed when the driver
// disables the interface, when the adapter is removed, or when the transport
// stops. Only this user, root and the admitted may connect to the socket
// (its file's mode and access list); each peer is then judged by its
// credentials before anything is made for it, and an admitted connection
// becomes one file object on the adapter's device (see device_connection.h).
// A refused peer is answered STATUS_ACCESS_DENIED at once and closed; a peer
// beyond the bound of connections STATUS_INSUFFICIENT_RESOURCES, unless an
// idle connection (nothing in its request ring since it connected) gives way
// to it; a peer that does not send its open within the open time limit is
// let go. Each connection has a bound of requests in flight, in count and in
// bytes; past it the client's frames wait in its ring.
//
// Start the transport before adding adapters (it learns of interfaces as the
// driver enables them), and tell it when an adapter has started and before
// one is removed: an interface is published only once its adapter runs, and
// the clients of a removed adapter see their requests fail with
// STATUS_DEVICE_NOT_CONNECTED and their connection end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/peer_admission.h"
#include "platform/port/port_host.h"
#include "server/device_transport/reply_sender.h"

namespace ostrel::server::device_transport {

inline constexpr std::chrono::milliseconds default_open_timeout{5000};
inline constexpr unsigned default_max_device_connections = 64;
// A kelvad doing 1 MiB transfers at a queue depth of 32 has had at most 33
// requests and 2 MiB in flight at once; the bounds are far above that.
inline constexpr unsigned default_max_device_requests = 1024;
inline constexpr unsigned default_max_device_request_mib = 256;

struct transport_options {
    std::string device_dir = "/run/ostrel";
    ostrel::net::peer_admission admission;
    // How long an admitted peer has to send its open once connected.
    std::chrono::milliseconds open_timeout = default_open_timeout;
    // Connections served at once, over every adapter (a kelvad holds one or
    // two); beyond it a new one is refused at once, and logged.
    unsigned max_connections = default_max_device_connections;
    // Requests in flight on one connection, and the bytes they hold (input
    // and announced output): past either, no frame is taken from the
    // client's ring until one leaves (its reply written, or dropped).
    in_flight_bounds in_flight{default_max_device_requests, std::size_t{default_max_device_request_mib} << 20};
};

// $OSTREL_DEVICE_DIR, else /run/ostrel: where kelvad looks.
std::string default_device_dir();

class device_transport {
public:
    device_transport(port::port_host& host, transport_options options);
    ~device_transport();  // stops
    device_transport(const device_transport&) = delete;
    device_transport& operator=(const device_transport&) = delete;

    // Creates the device directory, removes stale sockets from it and
    // begins to follow the driver's interfaces. Throws std::system_error.
    void start();
    // The adapter runs (port_host::add_adapter returned it): its enabled
    // interfaces become present.
    void adapter_added(port::adapter_id adapter);
    // Call before port_host::remove_adapter: the adapter's clients are let go.
    void adapter_removing(port::adapter_id adapter);
    // Withdraws every interface and ends every connection, closing their
    // file objects. Call before the driver is unloaded.
    void stop();

    // Paths of the sockets that listen now, in no particular order.
    std::vector<std::string> interface_paths() const;
    // Why interfaces the driver enabled could not be published, one line
    // each (the path and the reason), since start.
    std::vector<std::string> publish_failures() const;
    // The process ids of the programs connected to the adapter now.
    std::vector<pid_t> peer_pids(port::adapter_id adapter) const;

    class implementation;

private:
    std::unique_ptr<implementation> impl_;
};

}  // namespace ostrel::server::device_transport
