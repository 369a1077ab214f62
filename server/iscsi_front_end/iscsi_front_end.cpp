#include "server/iscsi_front_end/iscsi_front_end.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <mutex>

#include "server/host_log/host_log.h"
#include "server/iscsi_front_end/iscsi_options.h"
#include "server/iscsi_front_end/iscsi_session_log.h"
#include "iscsi/iscsi_target.h"
#include "server/iscsi_front_end/iscsi_port_backend.h"
#include "server/iscsi_front_end/session_hop_trace.h"
#include "net/peer_admission.h"
#include "net/socket_owner.h"

namespace ostrel::server::iscsi_front_end {
namespace {

namespace iscsi = ostrel::iscsi;

// The port's disks as the target sees them, each arrival and departure also
// said on standard output once the target knows of it: a user (or a script)
// learns there which target to log in to, and when it has gone.
class announced_disks final : public iscsi::iscsi_backend, private iscsi::disk_watcher {
public:
    announced_disks(port::port_host& port, disk_stats::disk_stats_table& stats) : port_(port), stats_(stats) {}
    ~announced_disks() override { port_.watch(nullptr); }

    void name_targets(const iscsi::iscsi_target& target) {
        std::lock_guard lock(mutex_);
        target_ = &target;
    }

    std::vector<iscsi::disk_address> present_disks() override { return port_.present_disks(); }
    void watch(iscsi::disk_watcher* watcher) override {
        // The port's reports stop before the watcher goes and start after it
        // is set: a report never finds none.
        if (!watcher) port_.watch(nullptr);
        {
            std::lock_guard lock(mutex_);
            watcher_ = watcher;
        }
        if (watcher) port_.watch(this);
    }
    void submit(iscsi::scsi_request request, iscsi::scsi_done done) override {
        disk_stats::disk_counters* counters = stats_.counters(request.disk.adapter, request.disk.target);
        if (!counters || request.lun != 0) return port_.submit(std::move(request), std::move(done));
        const std::uint64_t writing = request.data_out.size();
        const auto transfer = disk_stats::transfer_of(request.cdb);
        const auto started = std::chrono::steady_clock::now();
        port_.submit(std::move(request), [counters, writing, transfer, started,
                                          done = std::move(done)](iscsi::scsi_result result) {
            const std::uint64_t written =
                result.overflow || result.residual > writing ? writing : writing - result.residual;
            counters->record(disk_stats::record_of(result.srb_status, result.scsi_status, result.data_in.size(),
                                       writing == 0 ? 0 : written, std::chrono::steady_clock::now() - started, transfer,
                                       result.sense));
            done(std::move(result));
        });
    }
    void manage_task(iscsi::task_management_request request, iscsi::task_management_done done) override {
        port_.manage_task(std::move(request), std::move(done));
    }

    // Announces the disks present when the target starts.
    void announce_present() {
        for (auto disk : port_.present_disks()) announce(disk, true);
    }

private:
    void disk_arrived(iscsi::disk_address disk) override {
        watcher()->disk_arrived(disk);
        announce(disk, true);
    }
    void disk_departed(iscsi::disk_address disk) override {
        watcher()->disk_departed(disk);
        announce(disk, false);
    }

    iscsi::disk_watcher* watcher() {
        std::lock_guard lock(mutex_);
        return watcher_;
    }

    void announce(iscsi::disk_address disk, bool present) {
        std::lock_guard lock(mutex_);
        if (!target_) return;
        const std::string name = target_->target_name(disk);
        if (present)
            host_log::log_line(host_log::log_level::notice, "iSCSI target " + name + " on " + target_->bound_address().to_string());
        else
            host_log::log_line(host_log::log_level::notice, "iSCSI target " + name + " gone");
    }

    iscsi_port_backend port_;
    disk_stats::disk_stats_table& stats_;
    std::mutex mutex_;
    iscsi::disk_watcher* watcher_ = nullptr;
    const iscsi::iscsi_target* target_ = nullptr;
};

// "ADDR:PORT" of a connection's peer, for the log.
std::string peer_of(int socket) {
    sockaddr_storage a{};
    socklen_t length = sizeof a;
    if (::getpeername(socket, reinterpret_cast<sockaddr*>(&a), &length) != 0) return "(gone)";
    char text[INET6_ADDRSTRLEN] = {};
    const bool v6 = a.ss_family == AF_INET6;
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&a);
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
    if (!::inet_ntop(a.ss_family, v6 ? static_cast<const void*>(&in6->sin6_addr) : &in4->sin_addr, text, sizeof text))
        return "(unknown)";
    const unsigned port = ntohs(v6 ? in6->sin6_port : in4->sin_port);
    return (v6 ? "[" + std::string(text) + "]" : std::string(text)) + ":" + std::to_string(port);
}

// Who may log in without CHAP: a peer on this host whose socket is root's or
// an admitted user's (or a member's of an admitted group), as for the
// device and control sockets; every peer when the operator allowed
// unauthenticated logins and there is no CHAP. Any other peer must pass
// CHAP, or is refused when there is none; the log says which and why.
std::function<bool(int)> peer_trust(const ostrel::net::peer_admission& admission, bool allow_everyone, bool chap) {
    if (allow_everyone && !chap) return [](int) { return true; };
    const char* consequence = chap ? "it must pass CHAP" : "its login is refused (no CHAP configured)";
    return [admission, consequence](int socket) {
        const ostrel::net::socket_owner owner = ostrel::net::tcp_peer_owner(socket);
        if (owner.user && admission.admits_user(*owner.user)) return true;
        const std::string who = owner.user ? "is user " + std::to_string(*owner.user) + ", not admitted"
                                           : "has no owner known on this host (" + owner.unknown_because + ")";
        host_log::log_line(host_log::log_level::notice, "iSCSI peer " + peer_of(socket) + " " + who + ": " + consequence);
        return false;
    };
}

class iscsi_front_end final : public front_end {
public:
    iscsi_front_end(host_service& service, iscsi_settings settings)
        : service_(service), settings_(std::move(settings)) {
        service_.add_disk_describer([this](operator_control::disk_description& description) { describe(description); });
    }

    void start() override {
        // The secret is read now, and a user without one (or the reverse) is
        // refused: ostrel-host then stops with the reason.
        iscsi::target_options options = to_target_options(settings_);
        options.on_session_event = log_session_event;
        options.trusts_peer =
            peer_trust(service_.settings().admission, settings_.allow_unauthenticated, options.chap.has_value());
        options.on_hop = session_hop_marker();
        backend_ = std::make_unique<announced_disks>(service_.port(), service_.disk_stats());
        auto target = std::make_unique<iscsi::iscsi_target>(*backend_, std::move(options));
        target->start();
        {
            std::lock_guard lock(describe_mutex_);
            target_ = std::move(target);
        }
        // The address actually bound: with port 0 only this says which.
        host_log::log_line(host_log::log_level::notice, "iSCSI on " + target_->bound_address().to_string());
        if (!settings_.chap_user && settings_.allow_unauthenticated)
            log_line(host_log::log_level::warning,
                     "iSCSI on " + settings_.portal.to_string() + " without CHAP: " +
                         (settings_.portal.is_loopback() ? "any user of this host" : "any host that reaches it") +
                         " may read and write the disks (--iscsi-allow-unauthenticated; --iscsi-chap-user)");
        backend_->name_targets(*target_);
        backend_->announce_present();
    }

    void stop() override {
        // Sessions end before the adapters go; the backend outlives them.
        std::unique_ptr<iscsi::iscsi_target> target;
        {
            std::lock_guard lock(describe_mutex_);
            target = std::move(target_);
        }
        if (target) target->stop();
        target.reset();
        backend_.reset();
    }

private:
    // For ctl list, from operator control's thread: the name and sessions
    // while the target runs.
    void describe(operator_control::disk_description& description) {
        const port::disk_info& disk = description.disk;
        if (disk.address.lun != 0 || disk.adapter > UINT16_MAX) return;
        std::lock_guard lock(describe_mutex_);
        if (!target_) return;
        const iscsi::disk_address address{static_cast<std::uint16_t>(disk.adapter), disk.address.target};
        description.iscsi_name = target_->target_name(address);
        description.iscsi_sessions = target_->session_count(address);
    }

    host_service& service_;
    const iscsi_settings settings_;
    std::mutex describe_mutex_;
    std::unique_ptr<announced_disks> backend_;
    std::unique_ptr<iscsi::iscsi_target> target_;
};

}  // namespace

front_end_kind iscsi_front_end_kind() {
    // What the options set, read by make once the command line is parsed.
    auto settings = std::make_shared<iscsi_settings>();
    // The table's options write into *settings, which `make` keeps alive.
    return {
        iscsi_option_table(*settings),
        [settings] { return iscsi_settings_problem(*settings); },
        [settings](host_service& service) -> std::unique_ptr<front_end> {
            if (!settings->enabled) return nullptr;
            return std::make_unique<iscsi_front_end>(service, *settings);
        },
    };
}

}  // namespace ostrel::server::iscsi_front_end
