#include "server/host_service.h"

#include <algorithm>
#include <stdexcept>

#include "platform/kernel/storport.h"

#include "driver/ostrel_driver.h"
#include "server/host_log/host_log.h"

namespace ostrel::server {
namespace {

// Beyond a command's own time-out, how long the port is given to complete it.
constexpr std::chrono::seconds completion_grace{5};
// `ctl list` asks every disk its capacity at once; a disk that does not
// answer soon is listed without it, and one that never answers holds up the
// list no longer than this.
constexpr std::uint32_t capacity_timeout_seconds = 2;
constexpr std::chrono::milliseconds capacity_wait{1000};
constexpr std::uint8_t read_capacity10 = 0x25;
constexpr std::uint32_t read_capacity10_length = 8;

std::uint32_t big_endian32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
           bytes[at + 3];
}

port::host_options port_options_of(const service_settings& settings) {
    port::host_options options;
    options.automatic_rescan = settings.automatic_rescan;
    return options;
}

// The answer of a request block, waited for as long as its own time-out and
// the grace allow.
port::scsi_result answer_of(const port::scsi_ticket& ticket, std::uint32_t timeout_seconds, const std::string& what) {
    const auto limit = std::chrono::seconds(timeout_seconds) + completion_grace;
    const port::scsi_result* result = ticket.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    if (result == nullptr) throw std::runtime_error(what + " had no answer in time");
    return *result;
}

device_transport::transport_options transport_of(const service_settings& settings) {
    device_transport::transport_options options;
    options.device_dir = settings.device_dir;
    options.admission = settings.admission;
    options.open_timeout = settings.device_open_timeout;
    options.max_connections = settings.max_device_connections;
    options.in_flight = {settings.max_device_requests, std::size_t{settings.max_device_request_mib} << 20};
    return options;
}

}  // namespace

host_service::host_service(service_settings settings)
    : settings_(std::move(settings)), port_(port_options_of(settings_)), transport_(port_, transport_of(settings_)) {}

host_service::~host_service() {
    stop();
}

void host_service::add_front_end(std::unique_ptr<front_end> front) {
    front_ends_.push_back(std::move(front));
}

void host_service::add_disk_describer(disk_describer describer) {
    describers_.push_back(std::move(describer));
}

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
    serving_ = true;
}

void host_service::stop() {
    if (!started_) return;
    started_ = false;
    serving_ = false;
    for (auto front = front_ends_.rbegin(); front != front_ends_.rend(); ++front) (*front)->stop();
    // SHUTDOWN lets each adapter's programs go in order; removal follows
    // even when a SHUTDOWN had no answer.
    for (port::adapter_id adapter : port_.adapters()) {
        try {
            shutdown(adapter);
        } catch (const std::runtime_error&) {
        }
    }
    for (port::adapter_id adapter : port_.adapters()) remove(adapter);
    transport_.stop();
    port_.unload();
}

bool host_service::known(port::adapter_id adapter) {
    auto all = port_.adapters();
    return std::find(all.begin(), all.end(), adapter) != all.end();
}

std::vector<port::adapter_id> host_service::adapters() {
    return port_.adapters();
}

std::vector<port::disk_info> host_service::disks(port::adapter_id adapter) {
    if (!known(adapter)) throw std::runtime_error("no adapter " + std::to_string(adapter));
    return port_.disks(adapter);
}

port::scsi_result host_service::run(port::adapter_id adapter, const port::scsi_request& request) {
    if (!known(adapter)) throw std::runtime_error("no adapter " + std::to_string(adapter));
    disk_stats::disk_counters* counters = stats_.counters(adapter, request.address.target);
    const auto started = std::chrono::steady_clock::now();
    port::scsi_result result = answer_of(port_.submit(adapter, request), request.timeout_seconds, "the command");
    if (counters) {
        const std::uint64_t written = request.data_out.empty() ? 0 : result.data_transfer_length;
        counters->record(disk_stats::record_of(result.started ? result.srb_status : SRB_STATUS_PENDING, result.scsi_status,
                                   result.data_in.size(), written, std::chrono::steady_clock::now() - started,
                                   disk_stats::transfer_of(request.cdb), result.sense));
    }
    return result;
}

port::scsi_result host_service::shutdown(port::adapter_id adapter) {
    if (!known(adapter)) throw std::runtime_error("no adapter " + std::to_string(adapter));
    port::function_request request;
    request.function = SRB_FUNCTION_SHUTDOWN;
    // Said before it is sent: its programs go as it completes, and whoever
    // watches them learns here why.
    host_log::log_line(host_log::log_level::notice, "adapter " + std::to_string(adapter) + ": SCSI SHUTDOWN sent");
    return answer_of(port_.submit(adapter, request), request.timeout_seconds, "SHUTDOWN");
}

bool host_service::remove(port::adapter_id adapter) {
    std::lock_guard lock(adapters_mutex_);
    if (!known(adapter)) return false;
    host_log::log_line(host_log::log_level::notice, "adapter " + std::to_string(adapter) + " removed: its programs lose the device");
    transport_.adapter_removing(adapter);
    port_.remove_adapter(adapter);
    stats_.adapter_removed(adapter);
    return true;
}

std::optional<port::adapter_id> host_service::add() {
    std::lock_guard lock(adapters_mutex_);
    const std::size_t failed_before = transport_.publish_failures().size();
    std::optional<port::adapter_id> added = port_.add_adapter();
    if (added) {
        stats_.adapter_added(*added);
        transport_.adapter_added(*added);
    }
    // While serving (ctl add) an adapter that could not be published is
    // said in the log; at start, start() refuses to serve instead.
    const auto failures = transport_.publish_failures();
    if (serving_)
        for (std::size_t i = failed_before; i < failures.size(); ++i) host_log::log_line(host_log::log_level::error, failures[i]);
    return added;
}

port::scsi_ticket host_service::ask_capacity(port::adapter_id adapter, const operator_control::disk_description& description) {
    // Not counted in the disk's statistics: the operator did not send it.
    port::scsi_request request;
    request.address = description.disk.address;
    request.cdb = {read_capacity10, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    request.data_in_length = read_capacity10_length;
    request.timeout_seconds = capacity_timeout_seconds;
    try {
        return port_.submit(adapter, request);
    } catch (const std::exception&) {
        return {};  // removed since it was listed: no size, as for a disk that does not answer
    }
}

namespace {

// The answer of ask_capacity, waited for until `until` at most.
void add_capacity(const port::scsi_ticket& asked, std::chrono::steady_clock::time_point until,
                  operator_control::disk_description& description) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (!asked) return;
    const port::scsi_result* result = asked.wait_for(std::max(left, std::chrono::milliseconds{0}));
    if (result == nullptr || !result->started || SRB_STATUS(result->srb_status) != SRB_STATUS_SUCCESS ||
        result->data_in.size() < read_capacity10_length)
        return;
    description.blocks = std::uint64_t{big_endian32(result->data_in, 0)} + 1;
    description.block_size = big_endian32(result->data_in, 4);
}

}  // namespace

std::vector<operator_control::adapter_description> host_service::describe() {
    std::vector<operator_control::adapter_description> all;
    std::vector<port::scsi_ticket> asked;  // one per disk, in the order of the disks
    for (port::adapter_id adapter : port_.adapters()) {
        operator_control::adapter_description described;
        described.adapter = adapter;
        described.program_pids = transport_.peer_pids(adapter);
        std::vector<port::disk_info> disks;
        try {
            disks = port_.disks(adapter);
        } catch (const std::exception&) {
            continue;  // removed since it was listed
        }
        for (const port::disk_info& disk : disks) {
            operator_control::disk_description description;
            description.disk = disk;
            asked.push_back(ask_capacity(adapter, description));
            for (const auto& describer : describers_) describer(description);
            described.disks.push_back(std::move(description));
        }
        all.push_back(std::move(described));
    }
    // Every disk was asked before any answer is waited for: the wait is
    // one, however many disks do not answer.
    const auto until = std::chrono::steady_clock::now() + capacity_wait;
    auto ticket = asked.begin();
    for (operator_control::adapter_description& described : all)
        for (operator_control::disk_description& description : described.disks) add_capacity(*ticket++, until, description);
    return all;
}

std::vector<disk_stats::disk_stats_row> host_service::stats(std::optional<port::adapter_id> adapter, std::optional<unsigned> target) {
    return stats_.rows(adapter, target);
}

}  // namespace ostrel::server
