#include "tests/channel/recording_host.h"

#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "server/host_service.h"

namespace ostrel::channel::testing {
namespace {

constexpr std::chrono::seconds completion_limit{60};

// The driver's own dispatch for device-control requests, and what went to it.
PDRIVER_DISPATCH driver_device_control = nullptr;
std::mutex recorded_mutex;
std::vector<device_request> recorded;

NTSTATUS recording_device_control(PDEVICE_OBJECT device, PIRP irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    device_request request;
    request.control_code = stack->Parameters.DeviceIoControl.IoControlCode;
    request.input_length = stack->Parameters.DeviceIoControl.InputBufferLength;
    request.output_length = stack->Parameters.DeviceIoControl.OutputBufferLength;
    // METHOD_BUFFERED: the input is in the system buffer until the driver
    // writes its output there.
    const auto* input = static_cast<const std::uint8_t*>(irp->AssociatedIrp.SystemBuffer);
    if (input != nullptr) request.input.assign(input, input + request.input_length);
    if (request.input.size() >= sizeof request.operation)
        std::memcpy(&request.operation, request.input.data(), sizeof request.operation);
    {
        std::lock_guard lock(recorded_mutex);
        recorded.push_back(std::move(request));
    }
    return driver_device_control(device, irp);
}

ostrel::server::service_settings settings_for(const std::string& device_dir) {
    setenv("OSTREL_DEVICE_DIR", device_dir.c_str(), 1);
    ostrel::server::service_settings settings;
    settings.device_dir = device_dir;
    settings.automatic_rescan = false;  // only the test's own commands reach the program
    return settings;
}

class ticket_on_its_way final : public command_on_its_way {
public:
    explicit ticket_on_its_way(ostrel::port::scsi_ticket ticket) : ticket_(std::move(ticket)) {}
    std::optional<scsi_outcome> wait() override {
        const ostrel::port::scsi_result* result =
            ticket_.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(completion_limit));
        if (result == nullptr) return std::nullopt;
        return scsi_outcome{static_cast<std::uint8_t>(SRB_STATUS(result->srb_status)), result->scsi_status,
                            result->sense, result->data_in};
    }

private:
    ostrel::port::scsi_ticket ticket_;
};

}  // namespace

class recording_host::implementation {
public:
    explicit implementation(const std::string& device_dir) : service(settings_for(device_dir)) {
        service.start();
        PDRIVER_OBJECT driver = service.port().driver_object();
        if (driver == nullptr) throw std::runtime_error("the driver did not load");
        driver_device_control = driver->MajorFunction[IRP_MJ_DEVICE_CONTROL];
        driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = recording_device_control;
        std::lock_guard lock(recorded_mutex);
        recorded.clear();
    }
    // The recording stays in the dispatch table until the driver unloads:
    // the transport's threads may still be dispatching through it.
    ~implementation() { service.stop(); }

    ostrel::server::host_service service;
};

recording_host::recording_host(const std::string& device_dir)
    : impl_(std::make_unique<implementation>(device_dir)) {}

recording_host::~recording_host() = default;

std::string recording_host::interface_path() {
    auto paths = impl_->service.transport().interface_paths();
    return paths.empty() ? std::string() : paths.front();
}

std::vector<device_request> recording_host::requests() {
    std::lock_guard lock(recorded_mutex);
    return recorded;
}

std::unique_ptr<command_on_its_way> recording_host::submit(std::vector<std::uint8_t> cdb,
                                                           std::vector<std::uint8_t> data_out,
                                                           std::uint32_t data_in_length,
                                                           std::uint32_t sense_length) {
    ostrel::port::scsi_request request;
    request.cdb = std::move(cdb);
    request.data_out = std::move(data_out);
    request.data_in_length = data_in_length;
    request.sense_length = static_cast<std::uint8_t>(sense_length);
    const auto adapter = impl_->service.port().adapters().front();
    return std::make_unique<ticket_on_its_way>(impl_->service.port().submit(adapter, request));
}

}  // namespace ostrel::channel::testing
