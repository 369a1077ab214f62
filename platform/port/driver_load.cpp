// Loading and unloading the miniport, StorPortInitialize, and the port's own
// dispatch routines that it installs on the driver object (which the driver
// may wrap, as on Windows); the device-control one is the I/O manager's
// part (io_manager.cpp).
#include <cstring>
#include <stdexcept>

#include "platform/port/port_state.h"

namespace ostrel::port {
namespace {

// Carries one driver through its life in a host: load creates the driver object, runs DriverEntry,
// then starts the scanner and adds the adapters; unload closes files, removes adapters, stops the
// scanner and only then calls the driver's unload routine. During DriverEntry a thread-local
// pointer tells StorPortInitialize which host is loading, and that call stores the registration
// and installs the dispatch routines. Those routines find their adapter through the device
// extension. Service requests stay listed in service_irps until the miniport completes them.
constexpr ULONG_PTR threads_left = 0x1;

bool adapter_running(adapter_state* adapter) {
    return adapter && adapter->phase.load(std::memory_order_acquire) == adapter_phase::running;
}

NTSTATUS port_create(PDEVICE_OBJECT device, PIRP irp) {
    return complete_irp(irp, adapter_running(adapter_of_device(device)) ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE);
}

// Succeeds whatever the adapter's phase, so a file still open after its adapter was removed can be
// closed.
NTSTATUS port_close_or_cleanup(PDEVICE_OBJECT, PIRP irp) {
    return complete_irp(irp, STATUS_SUCCESS);
}

// Which host loaded which driver object, for the port's unload routine.
std::mutex drivers_mutex;
std::map<PDRIVER_OBJECT, port_host::state*> loaded_drivers;

// Only counts the call, which port_unload_calls reports; the teardown itself is in
// port_host::unload. A driver object no longer in the map is ignored.
VOID port_unload(PDRIVER_OBJECT driver) {
    std::lock_guard lock(drivers_mutex);
    auto found = loaded_drivers.find(driver);
    if (found != loaded_drivers.end()) found->second->port_unloads.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

// Null when the device has no extension or one without the port's mark; callers turn that into
// STATUS_NO_SUCH_DEVICE.
adapter_state* adapter_of_device(PDEVICE_OBJECT device) {
    auto* extension = static_cast<port_device_extension*>(device->DeviceExtension);
    if (!extension || extension->magic != port_device_magic) return nullptr;
    return extension->adapter;
}

NTSTATUS complete_irp(PIRP irp, NTSTATUS status) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Taken from the argument, as the completion may already have freed the IRP.
    return status;
}

port_host::state*& loading_host() {
    // One pointer per thread, so hosts loading drivers on different threads do not see each
    // other's.
    thread_local port_host::state* host = nullptr;
    return host;
}

std::shared_ptr<adapter_state> port_host::state::find_adapter(adapter_id id) const {
    std::shared_lock lock(mutex);
    auto found = adapters.find(id);
    if (found == adapters.end()) throw std::invalid_argument("no such adapter");
    // The shared pointer keeps the record alive after the lock is gone, even if the adapter is
    // removed meanwhile. An unknown id throws, so callers use the result without a null check.
    return found->second;
}

port_host::port_host(host_options options) : state_(std::make_unique<state>()) {
    state_->options = std::move(options);
    ostrel::kernel::control::initialize_driver_object(&state_->bus_driver);
    state_->kernel_interface_observer = ostrel::kernel::control::add_interface_observer(
        [host = state_.get()](const auto& event) { host->interface_changed(event); });
}

port_host::~port_host() {
    unload();
    ostrel::kernel::control::remove_interface_observer(state_->kernel_interface_observer);
}

void port_host::state::interface_changed(const ostrel::kernel::control::interface_event& event) {
    std::lock_guard lock(interface_mutex);
    auto found = physical_devices.find(event.physical_device);
    if (found == physical_devices.end()) return;  // another host's adapter
    for (auto& [id, observer] : interface_observers) observer(found->second, event);
}

int port_host::add_interface_observer(
    std::function<void(adapter_id, const ostrel::kernel::control::interface_event&)> observer) {
    std::lock_guard lock(state_->interface_mutex);
    int id = state_->next_observer++;
    state_->interface_observers[id] = std::move(observer);
    return id;
}

void port_host::remove_interface_observer(int id) {
    std::lock_guard lock(state_->interface_mutex);
    state_->interface_observers.erase(id);
}

NTSTATUS port_host::load(PDRIVER_INITIALIZE driver_entry) {
    auto& host = *state_;
    if (host.driver) throw std::logic_error("a driver is already loaded");
    auto* driver = new DRIVER_OBJECT{};
    auto* extension = new DRIVER_EXTENSION{};
    driver->Type = IO_TYPE_DRIVER;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = extension;
    extension->DriverObject = driver;
    ostrel::kernel::control::initialize_driver_object(driver);
    host.driver = driver;
    {
        std::lock_guard lock(drivers_mutex);
        loaded_drivers[driver] = &host;
    }

    std::u16string path = host.options.registry_path;
    UNICODE_STRING registry_path{static_cast<USHORT>(path.size() * sizeof(WCHAR)),
                                 static_cast<USHORT>(path.size() * sizeof(WCHAR)), path.data()};
    loading_host() = &host;
    NTSTATUS status = call_miniport("DriverEntry", PASSIVE_LEVEL, [&] { return driver_entry(driver, &registry_path); });
    loading_host() = nullptr;
    if (!NT_SUCCESS(status)) {
        // A driver whose DriverEntry failed is not unloaded through its unload routine.
        host.driver = nullptr;
        host.have_registration = false;
        std::lock_guard lock(drivers_mutex);
        loaded_drivers.erase(driver);
        delete extension;
        delete driver;
        return status;
    }
    host.start_scanner();
    for (unsigned node = 0; node < host.options.device_nodes; ++node) host.add_adapter();
    return status;
}

void port_host::unload() {
    auto& host = *state_;
    if (!host.driver) return;
    std::vector<file_id> open;
    {
        std::lock_guard lock(host.mutex);
        for (auto& [id, file] : host.files) open.push_back(id);
    }
    for (file_id file : open) close(file);
    for (adapter_id id : adapters()) remove_adapter(id);
    host.stop_scanner();

    PDRIVER_OBJECT driver = host.driver;
    if (driver->DriverUnload) call_miniport("DriverUnload", PASSIVE_LEVEL, [&] { driver->DriverUnload(driver); });
    ostrel::kernel::control::reap_system_threads();
    if (unsigned running = ostrel::kernel::control::system_threads_running())
        ostrel::kernel::control::bug_check(ostrel::kernel::control::driver_unloaded_without_cancelling_pending_operations, threads_left,
                                  "the driver unloaded with " + std::to_string(running) + " system thread(s) running",
                                  "DriverUnload", reinterpret_cast<const void*>(driver->DriverUnload));
    if (host.options.leak_is_bug_check) ostrel::kernel::control::check_no_pool_leaks("after the driver unloaded");
    host.retired_adapters.clear();
    {
        std::lock_guard lock(drivers_mutex);
        loaded_drivers.erase(driver);
    }
    host.driver = nullptr;
    host.have_registration = false;
    delete driver->DriverExtension;
    delete driver;
}

bool port_host::loaded() const {
    return state_->driver != nullptr;
}

PDRIVER_OBJECT port_host::driver_object() const {
    return state_->driver;
}

const VIRTUAL_HW_INITIALIZATION_DATA* port_host::registration() const {
    // Points into the host's own state and is null until a driver has registered, and again after
    // unload.
    return state_->have_registration ? &state_->registration : nullptr;
}

unsigned port_host::port_unload_calls() const {
    return state_->port_unloads.load();
}

}  // namespace ostrel::port

using namespace ostrel::port;

extern "C" ULONG StorPortInitialize(PVOID Argument1, PVOID Argument2, PHW_INITIALIZATION_DATA HwInitializationData,
                                    PVOID) {
    port_host::state* host = loading_host();
    auto* driver = static_cast<PDRIVER_OBJECT>(Argument1);
    // Refuses calls made outside DriverEntry, on another thread, or with a driver object other
    // than the one being loaded.
    if (!host || driver != host->driver || !Argument2 || !HwInitializationData) return STATUS_INVALID_PARAMETER;
    auto* data = reinterpret_cast<PVIRTUAL_HW_INITIALIZATION_DATA>(HwInitializationData);
    // Only the virtual-miniport registration is supported, and it must be
    // complete: Storport refuses the others with these statuses.
    if (data->HwInitializationDataSize != sizeof(VIRTUAL_HW_INITIALIZATION_DATA)) return STATUS_REVISION_MISMATCH;
    if (!(data->FeatureSupport & STOR_FEATURE_VIRTUAL_MINIPORT)) return STATUS_INVALID_PARAMETER;
    // HwProcessServiceRequest is not required here; without it port_device_control refuses service
    // requests.
    if (!data->HwFindAdapter || !data->HwInitialize || !data->HwStartIo || !data->HwFreeAdapterResources)
        return STATUS_REVISION_MISMATCH;
    // A driver that takes extended request blocks must also accept BTL8 addresses; one that does
    // not set that flag passes without BTL8.
    if ((data->SrbTypeFlags & SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK) &&
        !(data->AddressTypeFlags & ADDRESS_TYPE_FLAG_BTL8))
        return STATUS_INVALID_PARAMETER;
    {
        std::lock_guard lock(host->mutex);
        // Copied, so the driver's structure may live on its stack.
        host->registration = *data;
        host->have_registration = true;
    }
    // These assignments replace whatever the table held, DriverUnload included, so a driver that
    // wraps them must save them and install its own after this call returns.
    driver->MajorFunction[IRP_MJ_CREATE] = port_create;
    driver->MajorFunction[IRP_MJ_CLOSE] = port_close_or_cleanup;
    driver->MajorFunction[IRP_MJ_CLEANUP] = port_close_or_cleanup;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = port_device_control;
    driver->DriverUnload = port_unload;
    return STATUS_SUCCESS;
}
