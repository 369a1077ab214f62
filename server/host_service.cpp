#include "server/host_service.h"

#include <algorithm>
#include <stdexcept>

#include "driver/ostrel_driver.h"

namespace ostrel_host {
namespace {

// Beyond a command's own time-out, how long the port is given to complete it.
constexpr std::chrono::seconds completion_grace{5};

host_options port_options_of(const service_settings& settings) {
    host_options options;
    options.automatic_rescan = settings.automatic_rescan;
    return options;
}

// The answer of a request block, waited for as long as its own time-out and
// the grace allow.
scsi_result answer_of(const scsi_ticket& ticket, std::uint32_t timeout_seconds, const std::string& what) {
    const auto limit = std::chrono::seconds(timeout_seconds) + completion_grace;
    const scsi_result* result = ticket.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    if (result == nullptr) throw std::runtime_error(what + " had no answer in time");
    return *result;
}

transport_options transport_of(const service_settings& settings) {
    transport_options options;
    options.device_dir = settings.device_dir;
    options.admission = settings.admission;
    return options;
}

}  // namespace

host_service::host_service(service_settings settings)
    : settings_(std::move(settings)), port_(port_options_of(settings_)), transport_(port_, transport_of(settings_)) {}

host_service::~host_service() { stop(); }

void host_service::add_front_end(std::unique_ptr<front_end> front) { front_ends_.push_back(std::move(front)); }

void host_service::start() {
    NTSTATUS loaded = port_.load(DriverEntry);
    if (!NT_SUCCESS(loaded)) throw std::runtime_error("the driver did not load: DriverEntry failed");
    started_ = true;
    transport_.start();
    for (unsigned i = 0; i < settings_.adapters; ++i)
        if (!add()) throw std::runtime_error("the driver declined an adapter");
    // An adapter kelvad cannot find is no adapter served: better to stop now
    // than to serve unreachable.
    if (auto failures = transport_.publish_failures(); !failures.empty()) throw std::runtime_error(failures.front());
    for (auto& front : front_ends_) front->start();
}

void host_service::stop() {
    if (!started_) return;
    started_ = false;
    for (auto front = front_ends_.rbegin(); front != front_ends_.rend(); ++front) (*front)->stop();
    // SHUTDOWN lets each adapter's programs go in order; removal follows
    // even when a SHUTDOWN had no answer.
    for (adapter_id adapter : port_.adapters()) {
        try {
            shutdown(adapter);
        } catch (const std::runtime_error&) {
        }
    }
    for (adapter_id adapter : port_.adapters()) remove(adapter);
    transport_.stop();
    port_.unload();
}

bool host_service::known(adapter_id adapter) {
    auto all = port_.adapters();
    return std::find(all.begin(), all.end(), adapter) != all.end();
}

std::vector<adapter_id> host_service::adapters() { return port_.adapters(); }

std::vector<disk_info> host_service::disks(adapter_id adapter) {
    if (!known(adapter)) throw std::runtime_error("no adapter " + std::to_string(adapter));
    return port_.disks(adapter);
}

scsi_result host_service::run(adapter_id adapter, const scsi_request& request) {
    if (!known(adapter)) throw std::runtime_error("no adapter " + std::to_string(adapter));
    return answer_of(port_.submit(adapter, request), request.timeout_seconds, "the command");
}

scsi_result host_service::shutdown(adapter_id adapter) {
    if (!known(adapter)) throw std::runtime_error("no adapter " + std::to_string(adapter));
    function_request request;
    request.function = SRB_FUNCTION_SHUTDOWN;
    return answer_of(port_.submit(adapter, request), request.timeout_seconds, "SHUTDOWN");
}

bool host_service::remove(adapter_id adapter) {
    std::lock_guard lock(adapters_mutex_);
    if (!known(adapter)) return false;
    transport_.adapter_removing(adapter);
    port_.remove_adapter(adapter);
    return true;
}

std::optional<adapter_id> host_service::add() {
    std::lock_guard lock(adapters_mutex_);
    std::optional<adapter_id> added = port_.add_adapter();
    if (added) transport_.adapter_added(*added);
    return added;
}

}  // namespace ostrel_host
