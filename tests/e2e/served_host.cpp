#include "tests/e2e/served_host.h"

#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "server/host_service.h"
#include "tests/e2e/child_process.h"
#include "tests/scsi/operation_codes.h"

namespace ostrel::e2e::testing {
namespace {

using ostrel::port::scsi_result;
using ostrel::port::scsi_ticket;

namespace op = ostrel::scsi::testing::op;

void put16(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint16_t value) {
    bytes[at] = static_cast<std::uint8_t>(value >> 8);
    bytes[at + 1] = static_cast<std::uint8_t>(value);
}

void put32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    put16(bytes, at, static_cast<std::uint16_t>(value >> 16));
    put16(bytes, at + 2, static_cast<std::uint16_t>(value));
}

std::vector<std::uint8_t> rw10(std::uint8_t code, std::uint32_t lba, std::uint16_t blocks) {
    constexpr std::size_t lba_at = 2, length_at = 7;
    std::vector<std::uint8_t> bytes(10);
    bytes[0] = code;
    put32(bytes, lba_at, lba);
    put16(bytes, length_at, blocks);
    return bytes;
}

scsi_outcome outcome_of(const scsi_result& result) {
    return {result.started, static_cast<std::uint8_t>(SRB_STATUS(result.srb_status)), result.scsi_status,
            result.sense, result.data_in};
}

class ticket_in_flight final : public command_in_flight {
public:
    explicit ticket_in_flight(scsi_ticket ticket) : ticket_(std::move(ticket)) {}
    bool done() const override { return ticket_.peek(); }
    std::optional<scsi_outcome> wait() override {
        const scsi_result* result =
            ticket_.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(hang_limit));
        if (result == nullptr) return std::nullopt;
        return outcome_of(*result);
    }

private:
    scsi_ticket ticket_;
};

ostrel::server::service_settings service_settings_for(const std::string& device_dir,
                                                   const served_host::settings& chosen) {
    setenv("OSTREL_DEVICE_DIR", device_dir.c_str(), 1);
    ostrel::server::service_settings settings;
    settings.adapters = chosen.adapters;
    settings.automatic_rescan = chosen.automatic_rescan;
    settings.device_dir = device_dir;
    for (uid_t user : chosen.admitted_users) settings.admission.admit_user(user);
    if (chosen.max_device_requests != 0) settings.max_device_requests = chosen.max_device_requests;
    if (chosen.max_device_request_mib != 0) settings.max_device_request_mib = chosen.max_device_request_mib;
    return settings;
}

}  // namespace

class served_host::implementation {
public:
    implementation(const std::string& device_dir, const settings& chosen)
        : service_(service_settings_for(device_dir, chosen)) {
        observer_ = service_.port().add_disk_observer([this](const ostrel::port::disk_event& event) {
            std::lock_guard lock(mutex_);
            if (event.arrived) arrivals_.push_back({event.disk.adapter, event.disk.address.target});
            changed_.notify_all();
        });
        service_.start();
    }

    ~implementation() {
        service_.stop();
        service_.port().remove_disk_observer(observer_);
    }

    ostrel::server::host_service service_;

    bool wait_for_disk(unsigned adapter, std::uint8_t target, bool present) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, hang_limit, [&] {
            auto targets = present_targets(adapter);
            return (std::find(targets.begin(), targets.end(), target) != targets.end()) == present;
        });
    }

    std::vector<std::uint8_t> present_targets(unsigned adapter) {
        std::vector<std::uint8_t> targets;
        auto adapters = service_.port().adapters();
        if (std::find(adapters.begin(), adapters.end(), adapter) == adapters.end()) return targets;
        for (const auto& disk : service_.port().disks(adapter)) targets.push_back(disk.address.target);
        return targets;
    }

    std::vector<std::uint8_t> arrivals(unsigned adapter) {
        std::lock_guard lock(mutex_);
        std::vector<std::uint8_t> targets;
        for (const auto& [on, target] : arrivals_)
            if (on == adapter) targets.push_back(target);
        return targets;
    }

private:
    int observer_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<unsigned, std::uint8_t>> arrivals_;
};

served_host::served_host(const std::string& device_dir) : served_host(device_dir, settings{}) {}

served_host::served_host(const std::string& device_dir, settings chosen)
    : impl_(std::make_unique<implementation>(device_dir, chosen)) {}

served_host::~served_host() = default;

std::unique_ptr<command_in_flight> served_host::submit(unsigned adapter, const command& sent) {
    ostrel::port::scsi_request request;
    request.address.target = sent.target;
    request.cdb = sent.cdb;
    request.data_out = sent.data_out;
    request.data_in_length = sent.data_in_length;
    return std::make_unique<ticket_in_flight>(impl_->service_.port().submit(adapter, request));
}

scsi_outcome served_host::run(unsigned adapter, const command& sent) {
    auto in_flight = submit(adapter, sent);
    auto outcome = in_flight->wait();
    return outcome ? *outcome : scsi_outcome{};
}

bool served_host::wait_for_disk(unsigned adapter, std::uint8_t target, bool present) {
    return impl_->wait_for_disk(adapter, target, present);
}

std::vector<std::uint8_t> served_host::present_targets(unsigned adapter) { return impl_->present_targets(adapter); }
std::vector<std::uint8_t> served_host::arrivals(unsigned adapter) { return impl_->arrivals(adapter); }

void served_host::rescan(unsigned adapter) {
    auto& port = impl_->service_.port();
    const std::uint32_t scanned = port.request_rescan(adapter);
    port.wait_rescan(adapter, scanned, std::chrono::duration_cast<std::chrono::milliseconds>(hang_limit));
}

void served_host::shutdown_adapter(unsigned adapter) { impl_->service_.shutdown(adapter); }
void served_host::remove_adapter(unsigned adapter) { impl_->service_.remove(adapter); }
void served_host::stop_transport() { impl_->service_.transport().stop(); }
std::vector<std::string> served_host::interface_paths() { return impl_->service_.transport().interface_paths(); }

namespace cdb {

std::vector<std::uint8_t> inquiry(std::uint16_t allocation_length) {
    constexpr std::size_t allocation_at = 3;
    std::vector<std::uint8_t> bytes(6);
    bytes[0] = op::inquiry;
    put16(bytes, allocation_at, allocation_length);
    return bytes;
}

std::vector<std::uint8_t> read_capacity10() {
    std::vector<std::uint8_t> bytes(10);
    bytes[0] = op::read_capacity10;
    return bytes;
}

std::vector<std::uint8_t> read10(std::uint32_t lba, std::uint16_t blocks) {
    return rw10(op::read10, lba, blocks);
}

std::vector<std::uint8_t> write10(std::uint32_t lba, std::uint16_t blocks) {
    return rw10(op::write10, lba, blocks);
}

std::vector<std::uint8_t> test_unit_ready() { return std::vector<std::uint8_t>(6, op::test_unit_ready); }

}  // namespace cdb
}  // namespace ostrel::e2e::testing
