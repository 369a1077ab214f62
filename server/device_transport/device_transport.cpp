#include "server/device_transport/device_transport.h"

#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "net/socket_server.h"
#include "net/unix_listener.h"
#include "platform/kernel/linux/kernel_control.h"
#include "platform/transport/device_frames.h"
#include "server/device_transport/device_connection.h"
#include "server/host_log/host_log.h"

namespace ostrel::server::device_transport {
namespace {

constexpr char16_t object_manager_prefix[] = u"\\??\\";
// How soon an ended connection gives back its descriptors and its rings when
// no new peer comes to wake the acceptor sooner.
constexpr std::chrono::milliseconds finished_connections_period{1000};

// The socket's name: the symbolic link without the \??\ prefix and the
// class GUID, its separators turned into '#', as an interface path shows it.
std::string socket_name(const std::u16string& link, const GUID& interface_class) {
    std::string text = ostrel::kernel::control::to_utf8(link);
    const std::string prefix = ostrel::kernel::control::to_utf8(object_manager_prefix);
    if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
    const std::string guid = "#" + ostrel::kernel::control::guid_text(interface_class);
    if (auto at = text.find(guid); at != std::string::npos) text.erase(at, guid.size());
    for (char& c : text)
        if (c == '\\' || c == '/') c = '#';
    return text;
}

// The open's answer to a peer that gets nothing else: one reply header into
// a socket nothing was sent on yet, so it fits without waiting. The peer
// reads it even when its own open comes after the close.
void answer_at_once(int socket, NTSTATUS status) {
    ostrel::transport::device_frames::reply_header reply{};
    reply.magic = ostrel::transport::device_frames::reply_magic;
    reply.status = static_cast<std::uint32_t>(status);
    reply.id = ostrel::transport::device_frames::open_reply_id;
    [[maybe_unused]] ssize_t sent = send(socket, &reply, sizeof reply, MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

std::string default_device_dir() {
    const char* configured = std::getenv("OSTREL_DEVICE_DIR");
    return configured != nullptr && configured[0] != '\0' ? configured : "/run/ostrel";
}

class device_transport::implementation {
public:
    implementation(port::port_host& host, transport_options options)
        : host_(host), options_(std::move(options)), server_([this] {
              ostrel::net::server_settings how;
              how.non_blocking_connections = true;
              how.between_waits = [this] { let_go_of_finished(); };
              how.housekeeping_period = finished_connections_period;
              return how;
          }()) {}

    void start();
    void adapter_added(port::adapter_id adapter);
    void adapter_removing(port::adapter_id adapter);
    void stop();
    std::vector<std::string> interface_paths() const;
    std::vector<std::string> publish_failures() const {
        std::lock_guard lock(mutex_);
        return publish_failures_;
    }
    std::vector<pid_t> peer_pids(port::adapter_id adapter) const {
        std::vector<pid_t> pids;
        std::lock_guard lock(mutex_);  // the connections, and so their sockets, stay while it is held
        for (const auto& connection : connections_) {
            if (connection->adapter() != adapter || connection->finished()) continue;
            ucred peer{};
            socklen_t length = sizeof peer;
            if (getsockopt(connection->socket(), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0)
                pids.push_back(peer.pid);
        }
        return pids;
    }

private:
    struct interface_record {
        port::adapter_id adapter = 0;
        std::string path;
        // Set while a socket listens at the path (once its adapter runs).
        std::optional<ostrel::net::socket_server::listener_id> listener;
        std::uint64_t publication = 0;  // tells this listener's connections from an earlier one's
    };

    void interface_changed(port::adapter_id adapter, const ostrel::kernel::control::interface_event& event);
    void publish_locked(const std::u16string& link, interface_record& record);
    void end_clients_locked(port::adapter_id adapter);
    void connected(ostrel::net::unique_fd client, port::adapter_id adapter, const std::u16string& link,
                   std::uint64_t publication);
    void let_go_of_finished();

    port::port_host& host_;
    const transport_options options_;

    mutable std::mutex mutex_;
    bool running_ = false;
    int observer_ = 0;
    std::map<std::u16string, interface_record> interfaces_;  // enabled ones, by symbolic link
    std::set<port::adapter_id> running_adapters_;
    std::uint64_t publications_ = 0;
    std::vector<std::unique_ptr<device_connection>> connections_;  // oldest first
    // Idle connections that gave way to a new peer, until their thread ends.
    std::vector<std::unique_ptr<device_connection>> giving_way_;
    std::vector<std::string> publish_failures_;
    unsigned refused_at_bound_ = 0;  // since the connections last reached their bound
    unsigned gave_way_at_bound_ = 0;
    ostrel::net::socket_server server_;  // last: its thread goes before what it uses
};

void device_transport::implementation::start() {
    ostrel::net::make_directories(options_.device_dir);
    // Clients trust what they find here to be this host.
    ostrel::net::check_private_directory(options_.device_dir);
    {
        std::lock_guard lock(mutex_);
        if (running_) return;
        running_ = true;
    }
    // Sockets of a host that died are in the class folders.
    if (DIR* listing = opendir(options_.device_dir.c_str())) {
        while (dirent* entry = readdir(listing))
            if (entry->d_name[0] == '{') ostrel::net::remove_stale_sockets(options_.device_dir + "/" + entry->d_name);
        closedir(listing);
    }
    observer_ = host_.add_interface_observer(
        [this](port::adapter_id adapter, const auto& event) { interface_changed(adapter, event); });
    server_.start();
}

// Runs inside IoSetDeviceInterfaceState, on a driver thread at PASSIVE_LEVEL,
// with the port's observer lock held: nothing here calls into the port.
void device_transport::implementation::interface_changed(port::adapter_id adapter,
                                                         const ostrel::kernel::control::interface_event& event) {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    if (event.enabled) {
        interface_record record;
        record.adapter = adapter;
        record.path = options_.device_dir + "/" + ostrel::kernel::control::guid_text(event.interface_class) + "/" +
                      socket_name(event.symbolic_link, event.interface_class);
        auto [entry, added] = interfaces_.insert_or_assign(event.symbolic_link, std::move(record));
        if (running_adapters_.count(adapter) != 0) publish_locked(entry->first, entry->second);
        return;
    }
    auto found = interfaces_.find(event.symbolic_link);
    if (found == interfaces_.end()) return;
    interface_record& record = found->second;
    if (record.listener) {
        // Not present any more from now on; the server closes the socket.
        unlink(record.path.c_str());
        server_.remove_listener(*record.listener);
        end_clients_locked(record.adapter);
    }
    interfaces_.erase(found);
}

void device_transport::implementation::publish_locked(const std::u16string& link, interface_record& record) {
    if (record.listener) return;
    try {
        ostrel::net::make_directories(record.path.substr(0, record.path.rfind('/')));
        const std::uint64_t publication = ++publications_;
        record.listener =
            server_.add_listener(ostrel::net::listen_at(record.path, options_.admission.as_socket_access()),
                                 [this, adapter = record.adapter, link, publication](ostrel::net::unique_fd client) {
                                     connected(std::move(client), adapter, link, publication);
                                 });
        record.publication = publication;
    } catch (const std::system_error& error) {
        // The driver goes on; the interface is just not present, and the
        // host decides whether it can serve so.
        publish_failures_.push_back("cannot publish " + record.path + ": " + error.what());
        return;
    }
}

void device_transport::implementation::adapter_added(port::adapter_id adapter) {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    running_adapters_.insert(adapter);
    for (auto& [link, record] : interfaces_)
        if (record.adapter == adapter) publish_locked(link, record);
}

void device_transport::implementation::adapter_removing(port::adapter_id adapter) {
    std::lock_guard lock(mutex_);
    running_adapters_.erase(adapter);
    end_clients_locked(adapter);
}

void device_transport::implementation::end_clients_locked(port::adapter_id adapter) {
    for (auto& connection : connections_)
        if (connection->adapter() == adapter) connection->end_when_answered();
}

void device_transport::implementation::let_go_of_finished() {
    std::lock_guard lock(mutex_);
    std::erase_if(connections_, [](const auto& connection) { return connection->finished(); });
    std::erase_if(giving_way_, [](const auto& connection) { return connection->finished(); });
}

void device_transport::implementation::connected(ostrel::net::unique_fd client, port::adapter_id adapter,
                                                 const std::u16string& link, std::uint64_t publication) {
    // Judged before anything is made for it: a refused peer costs the
    // accept, one answer and the close, whatever it sends or does not.
    if (!options_.admission.admits_peer_of(client.get())) return answer_at_once(client.get(), STATUS_ACCESS_DENIED);
    std::lock_guard lock(mutex_);
    // stop() has taken the connections already: one made now would outlive it.
    if (!running_) return;
    // Ended connections give their descriptors back before a new one needs
    // some: under a flood of peers that come and go they are what runs out.
    std::erase_if(connections_, [](const auto& connection) { return connection->finished(); });
    std::erase_if(giving_way_, [](const auto& connection) { return connection->finished(); });
    // Peers that connect and send nothing would lock out the next kelvad:
    // the oldest idle one gives way. One that has sent a request (an
    // attached kelvad has) keeps its slot.
    bool gave_way = false;
    if (connections_.size() >= options_.max_connections) {
        auto idle = std::find_if(connections_.begin(), connections_.end(),
                                 [](const auto& connection) { return connection->idle(); });
        if (idle != connections_.end()) {
            if (gave_way_at_bound_++ == 0)
                host_log::log_line(host_log::log_level::warning, "device connections at their bound of " +
                                                 std::to_string(options_.max_connections) +
                                                 ": the oldest idle one gives way to each new one");
            (*idle)->end_now();
            giving_way_.push_back(std::move(*idle));
            connections_.erase(idle);
            gave_way = true;
        }
    }
    if (connections_.size() >= options_.max_connections) {
        // Logged once while the bound holds, not once a peer: a flood
        // would fill the log.
        if (refused_at_bound_++ == 0)
            host_log::log_line(host_log::log_level::warning, "device connections at their bound of " +
                                             std::to_string(options_.max_connections) +
                                             ": new ones are refused until one ends");
        return answer_at_once(client.get(), STATUS_INSUFFICIENT_RESOURCES);
    }
    if (refused_at_bound_ != 0 && !gave_way) {
        host_log::log_line(host_log::log_level::notice, "device connections below their bound again; " +
                                        std::to_string(refused_at_bound_) + " refused meanwhile");
        refused_at_bound_ = 0;
    }
    if (gave_way_at_bound_ != 0 && connections_.size() + 1 < options_.max_connections) {
        host_log::log_line(host_log::log_level::notice, "device connections below their bound again; " +
                                        std::to_string(gave_way_at_bound_) + " idle ones gave way meanwhile");
        gave_way_at_bound_ = 0;
    }
    // The listener may have been withdrawn meanwhile; its backlog still
    // gets its answer, the device's absence (told before the thread
    // reads the open, so that it opens no file).
    // What it cannot get (a descriptor, memory, a thread) throws: the socket
    // server then ends this peer alone.
    auto connection = std::make_unique<device_connection>(host_, options_.admission, client.release(), adapter,
                                                          options_.open_timeout, options_.in_flight);
    auto found = interfaces_.find(link);
    if (found == interfaces_.end() || found->second.publication != publication) connection->end_when_answered();
    connection->start();
    connections_.push_back(std::move(connection));
}

void device_transport::implementation::stop() {
    std::vector<std::unique_ptr<device_connection>> ending;
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        running_ = false;
        for (auto& [link, record] : interfaces_)
            if (record.listener) unlink(record.path.c_str());  // the server closes the sockets as it stops
        interfaces_.clear();
        running_adapters_.clear();
        for (auto& connection : connections_) connection->end_now();
        ending.swap(connections_);
        for (auto& connection : giving_way_) ending.push_back(std::move(connection));
        giving_way_.clear();
    }
    host_.remove_interface_observer(observer_);
    server_.stop();
    ending.clear();  // each closes its file object
}

std::vector<std::string> device_transport::implementation::interface_paths() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> paths;
    for (const auto& [link, record] : interfaces_)
        if (record.listener) paths.push_back(record.path);
    return paths;
}

device_transport::device_transport(port::port_host& host, transport_options options)
    : impl_(std::make_unique<implementation>(host, std::move(options))) {}

device_transport::~device_transport() {
    impl_->stop();
}

void device_transport::start() {
    impl_->start();
}
void device_transport::adapter_added(port::adapter_id adapter) {
    impl_->adapter_added(adapter);
}
void device_transport::adapter_removing(port::adapter_id adapter) {
    impl_->adapter_removing(adapter);
}
void device_transport::stop() {
    impl_->stop();
}
std::vector<std::string> device_transport::interface_paths() const {
    return impl_->interface_paths();
}
std::vector<std::string> device_transport::publish_failures() const {
    return impl_->publish_failures();
}
std::vector<pid_t> device_transport::peer_pids(port::adapter_id adapter) const {
    return impl_->peer_pids(adapter);
}

}  // namespace ostrel::server::device_transport
