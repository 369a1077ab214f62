#include "iscsi/iscsi_target.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "iscsi/session.h"

namespace ostrel::iscsi {

class iscsi_target::implementation final : public disk_watcher {
public:
    implementation(iscsi_backend& backend, target_options options) : services_(backend, std::move(options)) {}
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

    void listen_loop();
    void accept_one();
    void reap(bool all);

    target_services services_;
    portal_address bound_;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    std::thread listener_;
    bool running_ = false;

    std::mutex workers_mutex_;
    std::list<worker> workers_;
};

void iscsi_target::implementation::start() {
    const portal_address& portal = services_.options.portal;
    sockaddr_storage address{};
    socklen_t length;
    if (portal.is_ipv6()) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(portal.port);
        if (::inet_pton(AF_INET6, portal.host.c_str(), &a->sin6_addr) != 1)
            throw std::system_error(EINVAL, std::generic_category(), "iSCSI portal address " + portal.host);
        length = sizeof(sockaddr_in6);
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_port = htons(portal.port);
        if (::inet_pton(AF_INET, portal.host.c_str(), &a->sin_addr) != 1)
            throw std::system_error(EINVAL, std::generic_category(), "iSCSI portal address " + portal.host);
        length = sizeof(sockaddr_in);
    }

    listen_fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) throw std::system_error(errno, std::generic_category(), "iSCSI socket");
    const int on = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listen_fd_, 64) != 0) {
        int e = errno;
        ::close(listen_fd_);
        listen_fd_ = -1;
        throw std::system_error(e, std::generic_category(), "iSCSI listen on " + portal.to_string());
    }
    sockaddr_storage actual{};
    socklen_t actual_length = sizeof actual;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&actual), &actual_length);
    bound_ = portal;
    bound_.port = ntohs(actual.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&actual)->sin6_port
                                                      : reinterpret_cast<sockaddr_in*>(&actual)->sin_port);

    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    // Reports first, then the list: a disk that arrives in between is added twice, harmlessly.
    services_.backend.watch(this);
    for (auto disk : services_.backend.present_disks()) services_.registry.add(disk);
    running_ = true;
    listener_ = std::thread([this] { listen_loop(); });
}

void iscsi_target::implementation::stop() {
    if (!running_) return;
    running_ = false;
    services_.backend.watch(nullptr);
    std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(stop_fd_, &one, sizeof one);
    listener_.join();
    {
        std::lock_guard lock(workers_mutex_);
        for (auto& w : workers_) w.owner->shut_down();
    }
    reap(true);
    ::close(listen_fd_);
    ::close(stop_fd_);
    listen_fd_ = stop_fd_ = -1;
}

void iscsi_target::implementation::listen_loop() {
    while (true) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        // Wake now and then to join the threads of ended sessions.
        int n = ::poll(fds, 2, 1000);
        if (n < 0 && errno != EINTR) return;
        if (fds[1].revents & POLLIN) return;
        if (fds[0].revents & POLLIN) accept_one();
        reap(false);
    }
}

void iscsi_target::implementation::accept_one() {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard lock(workers_mutex_);
    std::size_t live = 0;
    for (auto& w : workers_) live += !w.done;
    if (live >= services_.options.max_sessions) {
        ::close(fd);
        return;
    }
    std::shared_ptr<session> s;
    try {
        s = std::make_shared<session>(fd, services_);
    } catch (const std::system_error&) {
        ::close(fd);
        return;
    }
    workers_.push_back({s, {}, false});
    auto* w = &workers_.back();
    w->thread = std::thread([this, w] {
        try {
            w->owner->run();
        } catch (const std::exception&) {
            // Out of memory or randomness: this session ends, the others go on.
        }
        std::lock_guard lock(workers_mutex_);
        w->done = true;
    });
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

void iscsi_target::start() { impl_->start(); }
void iscsi_target::stop() { impl_->stop(); }
portal_address iscsi_target::bound_address() const { return impl_->bound(); }
std::string iscsi_target::target_name(disk_address disk) const { return impl_->name(disk); }
unsigned iscsi_target::session_count(disk_address disk) const { return impl_->session_count(disk); }

}  // namespace ostrel::iscsi
