#include "iscsi/iscsi_target.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "iscsi/login_lobby.h"
#include "iscsi/session.h"
#include "net/socket_server.h"
#include "net/tcp_listener.h"

namespace ostrel::iscsi {
namespace {

// The listener wakes now and then to join the threads of ended sessions.
constexpr std::chrono::milliseconds reaping_period{1000};

// The peer's IP address without its port: the unit that login bounds count.
std::string peer_address(int fd) {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return {};
    char text[INET6_ADDRSTRLEN] = {};
    const void* ip = a.ss_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr)
                                             : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(&a)->sin_addr);
    return ::inet_ntop(a.ss_family, ip, text, sizeof text) ? text : "";
}

}  // namespace

class iscsi_target::implementation final : public disk_watcher {
public:
    implementation(iscsi_backend& backend, target_options options)
        : services_(backend, std::move(options)),
          lobby_(std::min(services_.options.first_pdu_timeout, services_.options.login_timeout),
                 [this](net::unique_fd connection, connection_slot slot, login_lobby::clock::time_point accepted) {
                     start_session(std::move(connection), std::move(slot), accepted);
                 }),
          server_([this] {
              net::server_settings how;
              how.between_waits = [this] { reap(false); };
              how.housekeeping_period = reaping_period;
              return how;
          }()) {}
    ~implementation() { stop(); }

    void start();
    void stop();
    portal_address bound() const { return bound_; }
    std::string name(disk_address disk) const { return services_.registry.name_of(disk); }
    unsigned session_count(disk_address disk) const {
        return static_cast<unsigned>(services_.registry.sessions_of(disk).size());
    }

    void disk_arrived(disk_address disk) override { services_.registry.add(disk); }
    void disk_departed(disk_address disk) override {
        for (auto& s : services_.registry.remove(disk)) s->disk_departed();
    }

private:
    struct worker {
        std::shared_ptr<session> owner;
        std::thread thread;
        bool done = false;
    };

    void accept_one(net::unique_fd connection);
    // A connection whose first PDU has come: its session, on a thread of its own.
    void start_session(net::unique_fd connection, connection_slot slot, login_lobby::clock::time_point accepted);
    void reap(bool all);

    target_services services_;
    portal_address bound_;
    bool running_ = false;

    std::mutex workers_mutex_;
    std::list<worker> workers_;
    login_lobby lobby_;  // before the listener goes, after the sessions it starts
    net::socket_server server_;  // last: its thread goes before what it uses
};

void iscsi_target::implementation::start() {
    const portal_address& portal = services_.options.portal;
    net::unique_fd listener;
    try {
        listener = net::listen_tcp(portal.host, portal.port, portal.is_ipv6());
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), "iSCSI listen on " + portal.to_string());
    }
    bound_ = portal;
    bound_.port = net::bound_port(listener.get());
    server_.add_listener(std::move(listener), [this](net::unique_fd connection) { accept_one(std::move(connection)); });

    // Reports first, then the list: a disk that arrives in between is added twice, harmlessly.
    services_.backend.watch(this);
    for (auto disk : services_.backend.present_disks()) services_.registry.add(disk);
    running_ = true;
    lobby_.start();
    server_.start();
}

void iscsi_target::implementation::stop() {
    if (!running_) return;
    running_ = false;
    services_.backend.watch(nullptr);
    server_.stop();
    lobby_.stop();  // no session starts after this
    {
        std::lock_guard lock(workers_mutex_);
        for (auto& w : workers_) w.owner->shut_down();
    }
    reap(true);
}

void iscsi_target::implementation::accept_one(net::unique_fd connection) {
    // Judged before anything is made for the peer; over the bound, the
    // connection just closes. One that has to give way later is shut down,
    // not closed: its descriptor stays its thread's until its slot is back,
    // so no other connection can have the number meanwhile.
    const int fd = connection.get();
    // A connection whose first PDU has come, but not yet been seen, is not
    // made to give way.
    auto slot = services_.limits.begin_login(
        peer_address(fd), [fd] { ::shutdown(fd, SHUT_RDWR); }, [fd] { return first_pdu_waiting(fd); });
    if (!slot.held()) return;
    // No thread until its first PDU has come: it waits in the lobby. When it
    // cannot, the slot goes back here, then the descriptor closes.
    lobby_.admit(connection, slot);
}

void iscsi_target::implementation::start_session(net::unique_fd connection, connection_slot slot,
                                                 login_lobby::clock::time_point accepted) {
    std::lock_guard lock(workers_mutex_);
    std::shared_ptr<session> s;
    try {
        s = std::make_shared<session>(std::move(connection), services_, std::move(slot), accepted);
    } catch (const std::exception&) {
        return;  // no descriptor or memory for it: this connection ends, the others go on
    }
    workers_.push_back({s, {}, false});
    auto* w = &workers_.back();
    try {
        w->thread = std::thread([this, w] {
            try {
                w->owner->run();
            } catch (const std::exception&) {
                // Out of memory or randomness: this session ends, the others go on.
            }
            std::lock_guard lock(workers_mutex_);
            w->done = true;
        });
    } catch (const std::system_error&) {
        workers_.pop_back();  // no thread for it: this connection ends, and its login slot goes back
    }
}

void iscsi_target::implementation::reap(bool all) {
    std::list<worker> ended;
    {
        std::lock_guard lock(workers_mutex_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            auto next = std::next(it);
            if (all || it->done) ended.splice(ended.end(), workers_, it);
            it = next;
        }
    }
    for (auto& w : ended) w.thread.join();
}

iscsi_target::iscsi_target(iscsi_backend& backend, target_options options)
    : impl_(std::make_unique<implementation>(backend, std::move(options))) {}

iscsi_target::~iscsi_target() = default;

void iscsi_target::start() {
    impl_->start();
}
void iscsi_target::stop() {
    impl_->stop();
}
portal_address iscsi_target::bound_address() const {
    return impl_->bound();
}
std::string iscsi_target::target_name(disk_address disk) const {
    return impl_->name(disk);
}
unsigned iscsi_target::session_count(disk_address disk) const {
    return impl_->session_count(disk);
}

}  // namespace ostrel::iscsi
