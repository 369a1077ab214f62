#include "server/device_transport/device_transport.h"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "server/device_transport/device_connection.h"
#include "net/unix_listener.h"
#include "platform/kernel/linux/kernel_control.h"

namespace ostrel_host {
namespace {

constexpr char16_t object_manager_prefix[] = u"\\??\\";

// The socket's name: the symbolic link without the \??\ prefix and the
// class GUID, its separators turned into '#', as an interface path shows it.
std::string socket_name(const std::u16string& link, const GUID& interface_class) {
    std::string text = kernel_control::to_utf8(link);
    const std::string prefix = kernel_control::to_utf8(object_manager_prefix);
    if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
    const std::string guid = "#" + kernel_control::guid_text(interface_class);
    if (auto at = text.find(guid); at != std::string::npos) text.erase(at, guid.size());
    for (char& c : text)
        if (c == '\\' || c == '/') c = '#';
    return text;
}

}  // namespace

std::string default_device_dir() {
    const char* configured = std::getenv("OSTREL_DEVICE_DIR");
    return configured != nullptr && configured[0] != '\0' ? configured : "/run/ostrel";
}

class device_transport::implementation {
public:
    implementation(port_host& host, transport_options options) : host_(host), options_(std::move(options)) {}

    void start();
    void adapter_added(adapter_id adapter);
    void adapter_removing(adapter_id adapter);
    void stop();
    std::vector<std::string> interface_paths() const;
    std::vector<std::string> publish_failures() const {
        std::lock_guard lock(mutex_);
        return publish_failures_;
    }
    std::vector<pid_t> peer_pids(adapter_id adapter) const {
        std::vector<pid_t> pids;
        std::lock_guard lock(mutex_);  // the connections, and so their sockets, stay while it is held
        for (const auto& connection : connections_) {
            if (connection->adapter() != adapter || connection->finished()) continue;
            ucred peer{};
            socklen_t length = sizeof peer;
            if (getsockopt(connection->socket(), SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0) pids.push_back(peer.pid);
        }
        return pids;
    }

private:
    struct interface_record {
        GUID interface_class;
        PDEVICE_OBJECT physical_device;
        std::string path;
        int listener = -1;  // -1 until its adapter runs
        adapter_id adapter = 0;
    };

    void interface_changed(const kernel_control::interface_event& event);
    void publish_locked(interface_record& record);
    void end_clients_locked(adapter_id adapter);
    void accept_loop();
    void accept_from(int listener, adapter_id adapter);
    void wake();

    port_host& host_;
    const transport_options options_;

    mutable std::mutex mutex_;
    bool running_ = false;
    int observer_ = 0;
    int wake_fd_ = -1;
    std::map<std::u16string, interface_record> interfaces_;  // enabled ones, by symbolic link
    std::map<PDEVICE_OBJECT, adapter_id> running_adapters_;  // by physical device object
    std::vector<int> retired_listeners_;  // withdrawn; closed by the accepting thread
    std::vector<std::unique_ptr<device_connection>> connections_;
    std::vector<std::string> publish_failures_;
    std::thread acceptor_;
};

void device_transport::implementation::start() {
    make_directories(options_.device_dir);
    {
        std::lock_guard lock(mutex_);
        if (running_) return;
        running_ = true;
    }
    // Sockets of a host that died are in the class folders.
    if (DIR* listing = opendir(options_.device_dir.c_str())) {
        while (dirent* entry = readdir(listing))
            if (entry->d_name[0] == '{') remove_stale_sockets(options_.device_dir + "/" + entry->d_name);
        closedir(listing);
    }
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
    observer_ = kernel_control::add_interface_observer([this](const auto& event) { interface_changed(event); });
    acceptor_ = std::thread([this] { accept_loop(); });
}

void device_transport::implementation::wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = write(wake_fd_, &one, sizeof one);
}

// Runs inside IoSetDeviceInterfaceState, on a driver thread at PASSIVE_LEVEL:
// nothing here calls into the port.
void device_transport::implementation::interface_changed(const kernel_control::interface_event& event) {
    std::lock_guard lock(mutex_);
    if (!running_) return;
    if (event.enabled) {
        interface_record record{event.interface_class, event.physical_device,
                                options_.device_dir + "/" + kernel_control::guid_text(event.interface_class) + "/" +
                                    socket_name(event.symbolic_link, event.interface_class)};
        auto [entry, added] = interfaces_.insert_or_assign(event.symbolic_link, std::move(record));
        if (running_adapters_.count(event.physical_device) != 0) publish_locked(entry->second);
        return;
    }
    auto found = interfaces_.find(event.symbolic_link);
    if (found == interfaces_.end()) return;
    interface_record& record = found->second;
    if (record.listener >= 0) {
        // Not present any more from now on; the accepting thread may still be
        // polling the descriptor, so it closes it.
        unlink(record.path.c_str());
        retired_listeners_.push_back(record.listener);
        end_clients_locked(record.adapter);
        wake();
    }
    interfaces_.erase(found);
}

void device_transport::implementation::publish_locked(interface_record& record) {
    if (record.listener >= 0) return;
    record.adapter = running_adapters_.at(record.physical_device);
    try {
        make_directories(record.path.substr(0, record.path.rfind('/')));
        record.listener = listen_at(record.path);
    } catch (const std::system_error& error) {
        // The driver goes on; the interface is just not present, and the
        // host decides whether it can serve so.
        publish_failures_.push_back("cannot publish " + record.path + ": " + error.what());
        return;
    }
    wake();
}

void device_transport::implementation::adapter_added(adapter_id adapter) {
    PDEVICE_OBJECT physical_device = host_.adapter(adapter).physical_device;
    std::lock_guard lock(mutex_);
    if (!running_) return;
    running_adapters_[physical_device] = adapter;
    for (auto& [link, record] : interfaces_)
        if (record.physical_device == physical_device) publish_locked(record);
}

void device_transport::implementation::adapter_removing(adapter_id adapter) {
    std::lock_guard lock(mutex_);
    std::erase_if(running_adapters_, [&](const auto& entry) { return entry.second == adapter; });
    end_clients_locked(adapter);
}

void device_transport::implementation::end_clients_locked(adapter_id adapter) {
    for (auto& connection : connections_)
        if (connection->adapter() == adapter) connection->end_when_answered();
}

void device_transport::implementation::accept_loop() {
    std::vector<pollfd> watched;
    std::vector<adapter_id> adapters;
    for (;;) {
        watched.assign(1, {wake_fd_, POLLIN, 0});
        adapters.assign(1, 0);
        {
            std::lock_guard lock(mutex_);
            if (!running_) return;
            for (int listener : retired_listeners_) close(listener);
            retired_listeners_.clear();
            // Connections that have ended are let go here.
            std::erase_if(connections_, [](const auto& connection) { return connection->finished(); });
            for (const auto& [link, record] : interfaces_)
                if (record.listener >= 0) {
                    watched.push_back({record.listener, POLLIN, 0});
                    adapters.push_back(record.adapter);
                }
        }
        if (poll(watched.data(), watched.size(), -1) < 0 && errno != EINTR) return;
        if (watched[0].revents != 0) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t got = read(wake_fd_, &count, sizeof count);
        }
        for (std::size_t i = 1; i < watched.size(); ++i)
            if (watched[i].revents != 0) accept_from(watched[i].fd, adapters[i]);
    }
}

void device_transport::implementation::accept_from(int listener, adapter_id adapter) {
    for (;;) {
        int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) return;  // EAGAIN: all taken; anything else: try again at the next wake-up
        std::lock_guard lock(mutex_);
        // stop() has taken the connections already: one made now would outlive it.
        if (!running_) {
            close(client);
            return;
        }
        // The listener may have been withdrawn meanwhile; its backlog still
        // gets its answer, the device's absence (told before the thread
        // reads the open, so that it opens no file).
        auto connection = std::make_unique<device_connection>(host_, options_.admission, client, adapter);
        if (std::none_of(interfaces_.begin(), interfaces_.end(),
                         [&](const auto& entry) { return entry.second.listener == listener; }))
            connection->end_when_answered();
        connection->start();
        connections_.push_back(std::move(connection));
    }
}

void device_transport::implementation::stop() {
    std::vector<std::unique_ptr<device_connection>> ending;
    {
        std::lock_guard lock(mutex_);
        if (!running_) return;
        running_ = false;
        for (auto& [link, record] : interfaces_)
            if (record.listener >= 0) {
                unlink(record.path.c_str());
                retired_listeners_.push_back(record.listener);  // closed once the accepting thread has gone
            }
        interfaces_.clear();
        running_adapters_.clear();
        for (auto& connection : connections_) connection->end_now();
        ending.swap(connections_);
    }
    kernel_control::remove_interface_observer(observer_);
    wake();
    acceptor_.join();
    for (int listener : retired_listeners_) close(listener);
    retired_listeners_.clear();
    ending.clear();  // each closes its file object
    close(wake_fd_);
    wake_fd_ = -1;
}

std::vector<std::string> device_transport::implementation::interface_paths() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> paths;
    for (const auto& [link, record] : interfaces_)
        if (record.listener >= 0) paths.push_back(record.path);
    return paths;
}

device_transport::device_transport(port_host& host, transport_options options)
    : impl_(std::make_unique<implementation>(host, std::move(options))) {}

device_transport::~device_transport() { impl_->stop(); }

void device_transport::start() { impl_->start(); }
void device_transport::adapter_added(adapter_id adapter) { impl_->adapter_added(adapter); }
void device_transport::adapter_removing(adapter_id adapter) { impl_->adapter_removing(adapter); }
void device_transport::stop() { impl_->stop(); }
std::vector<std::string> device_transport::interface_paths() const { return impl_->interface_paths(); }
std::vector<std::string> device_transport::publish_failures() const { return impl_->publish_failures(); }
std::vector<pid_t> device_transport::peer_pids(adapter_id adapter) const { return impl_->peer_pids(adapter); }

}  // namespace ostrel_host
