// The port host as ostrel-host runs it: the ostrel driver loaded, its
// adapters started, their interfaces published in the device directory, and
// the front ends that reach the adapters' disks.
//
// Start: load the driver (DriverEntry), start the device transport, add the
// adapters, start the front ends in the order they were added. Stop, in the
// reverse order: stop the front ends (last added first), send SCSI SHUTDOWN
// to each adapter, remove every adapter, withdraw the interfaces and end the
// connections, unload the driver, which checks that nothing was leaked.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/device_transport/device_transport.h"
#include "server/operator_control/operated_host.h"
#include "platform/port/port_host.h"

namespace ostrel::server {

struct service_settings {
    unsigned adapters = 1;
    std::string device_dir = device_transport::default_device_dir();
    ostrel::net::peer_admission admission;
    // The device transport's limits (see transport_options).
    std::chrono::milliseconds device_open_timeout = device_transport::default_open_timeout;
    unsigned max_device_connections = device_transport::default_max_device_connections;
    // Requests in flight on one device connection, and the MiB they hold.
    unsigned max_device_requests = device_transport::default_max_device_requests;
    unsigned max_device_request_mib = device_transport::default_max_device_request_mib;
    // Storport scans a bus when the miniport announces a change; tests that
    // play the serving program themselves turn it off.
    bool automatic_rescan = true;
};

// Something that serves the adapters' disks to the outside: operator
// control, the iSCSI target. Started once the adapters run, stopped before
// they go.
class front_end {
public:
    virtual ~front_end() = default;
    virtual void start() = 0;
    virtual void stop() = 0;
};

class host_service final : public operator_control::operated_host {
public:
    explicit host_service(service_settings settings);
    ~host_service() override;  // stops
    host_service(const host_service&) = delete;
    host_service& operator=(const host_service&) = delete;

    // Before start(); they are started in this order.
    void add_front_end(std::unique_ptr<front_end> front);
    // Before start(): adds what a front end knows of a disk (its iSCSI name
    // and sessions) to `ctl list`. Called from operator control's thread.
    using disk_describer = std::function<void(operator_control::disk_description&)>;
    void add_disk_describer(disk_describer describer);

    // The counters of the front ends' commands, per disk.
    disk_stats::disk_stats_table& disk_stats() { return stats_; }

    // Throws std::runtime_error (the driver did not load, an adapter was
    // declined) or std::system_error (the device directory).
    void start();
    void stop();

    port::port_host& port() { return port_; }
    device_transport::device_transport& transport() { return transport_; }
    const service_settings& settings() const { return settings_; }

    // operated_host: what an operator may do while the host serves.
    std::vector<port::adapter_id> adapters() override;
    std::vector<port::disk_info> disks(port::adapter_id adapter) override;
    port::scsi_result run(port::adapter_id adapter, const port::scsi_request& request) override;
    port::scsi_result shutdown(port::adapter_id adapter) override;
    bool remove(port::adapter_id adapter) override;
    std::optional<port::adapter_id> add() override;
    std::vector<operator_control::adapter_description> describe() override;
    std::vector<disk_stats::disk_stats_row> stats(std::optional<port::adapter_id> adapter, std::optional<unsigned> target) override;

private:
    bool known(port::adapter_id adapter);
    // READ CAPACITY(10) to the disk, for ctl list.
    port::scsi_ticket ask_capacity(port::adapter_id adapter, const operator_control::disk_description& description);

    const service_settings settings_;
    port::port_host port_;
    device_transport::device_transport transport_;
    std::vector<std::unique_ptr<front_end>> front_ends_;
    std::vector<disk_describer> describers_;
    disk_stats::disk_stats_table stats_;
    std::mutex adapters_mutex_;  // serialises adding and removing
    bool started_ = false;
    std::atomic<bool> serving_{false};  // start() has finished; read by ctl's thread
};

}  // namespace ostrel::server
