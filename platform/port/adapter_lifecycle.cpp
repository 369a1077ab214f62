// An adapter's life as Storport leads it: HwFindAdapter with the
// configuration Storport fills in, the query of supported adapter-control
// types, HwInitialize, passive initialization, and at removal ScsiStopAdapter
// (when supported) and HwFreeAdapterResources.
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "platform/port/port_state.h"

namespace ostrel::port {
namespace {

constexpr size_t extension_alignment = 64;
constexpr UCHAR maximum_targets_per_bus = 128;  // SCSI_MAXIMUM_TARGETS_PER_BUS
constexpr UCHAR maximum_logical_units = 8;      // SCSI_MAXIMUM_LOGICAL_UNITS
constexpr ULONG default_max_io = 1000;
constexpr ULONG default_lun_queue_depth = 20;
constexpr ULONG_PTR outstanding_at_removal = 0x1007;

std::u16string instance_path(adapter_id id) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04u", id);
    std::u16string path = u"ROOT\\OSTREL\\";
    for (const char* c = digits; *c; ++c) path += static_cast<char16_t>(*c);
    return path;
}

// The configuration as Storport hands it to a virtual miniport's HwFindAdapter.
void fill_configuration(PORT_CONFIGURATION_INFORMATION& config, const VIRTUAL_HW_INITIALIZATION_DATA& registration,
                        std::vector<ACCESS_RANGE>& access_ranges, bool extended) {
    config = {};
    config.Length = sizeof(PORT_CONFIGURATION_INFORMATION);
    config.AdapterInterfaceType = registration.AdapterInterfaceType;
    config.InterruptMode = LevelSensitive;
    config.MaximumTransferLength = SP_UNINITIALIZED_VALUE;
    config.NumberOfPhysicalBreaks = SP_UNINITIALIZED_VALUE;
    config.DmaChannel = SP_UNINITIALIZED_VALUE;
    config.DmaPort = SP_UNINITIALIZED_VALUE;
    config.NumberOfAccessRanges = registration.NumberOfAccessRanges;
    access_ranges.assign(registration.NumberOfAccessRanges, ACCESS_RANGE{});
    config.AccessRanges = access_ranges.empty() ? nullptr : reinterpret_cast<ACCESS_RANGE(*)[]>(access_ranges.data());
    for (auto& id : config.InitiatorBusId) id = static_cast<CCHAR>(SP_UNINITIALIZED_VALUE);
    config.MapBuffers = registration.MapBuffers;
    config.NeedPhysicalAddresses = registration.NeedPhysicalAddresses;
    config.TaggedQueuing = registration.TaggedQueuing;
    config.AutoRequestSense = registration.AutoRequestSense;
    config.MultipleRequestPerLu = registration.MultipleRequestPerLu;
    config.ReceiveEvent = registration.ReceiveEvent;
    config.MaximumNumberOfTargets = maximum_targets_per_bus;
    config.SrbType = extended ? SRB_TYPE_STORAGE_REQUEST_BLOCK : SRB_TYPE_SCSI_REQUEST_BLOCK;
    config.AddressType = STORAGE_ADDRESS_TYPE_BTL8;
    config.DeviceExtensionSize = registration.DeviceExtensionSize;
    config.SpecificLuExtensionSize = registration.SpecificLuExtensionSize;
    config.SrbExtensionSize = registration.SrbExtensionSize;
    config.Dma64BitAddresses = SCSI_DMA64_SYSTEM_SUPPORTS_64;
    config.MaximumNumberOfLogicalUnits = maximum_logical_units;
    config.SynchronizationModel = StorSynchronizeHalfDuplex;
    config.MaxNumberOfIO = default_max_io;
    config.MaxIOsPerLun = default_max_io;
    config.InitialLunQueueDepth = default_lun_queue_depth;
}

// The adapter's physical device object (where its interfaces are
// registered) and, attached to it, the adapter device of the miniport's
// driver object.
void create_devices(port_host::state& host, adapter_state& adapter) {
    auto& info = adapter.info;
    PDEVICE_OBJECT pdo = nullptr, fdo = nullptr;
    IoCreateDevice(&host.bus_driver, 0, nullptr, FILE_DEVICE_BUS_EXTENDER, 0, FALSE, &pdo);
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    {
        std::lock_guard lock(host.interface_mutex);
        host.physical_devices[pdo] = info.id;
    }
    ostrel::kernel::control::register_physical_device(pdo, instance_path(info.id));
    IoCreateDevice(host.driver, sizeof(port_device_extension), nullptr, FILE_DEVICE_CONTROLLER, FILE_DEVICE_SECURE_OPEN,
                   FALSE, &fdo);
    *static_cast<port_device_extension*>(fdo->DeviceExtension) = {port_device_magic, &adapter};
    fdo->StackSize = static_cast<CCHAR>(pdo->StackSize + 1);
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    pdo->AttachedDevice = fdo;
    info.physical_device = pdo;
    info.device = fdo;
}

// A zeroed device extension of the registered size, known to the StorPort*
// routines from now on, and the configuration HwFindAdapter is given.
void prepare_extension(port_host::state& host, adapter_state& adapter) {
    auto& info = adapter.info;
    size_t size = (host.registration.DeviceExtensionSize + extension_alignment - 1) & ~(extension_alignment - 1);
    adapter.extension = {static_cast<uint8_t*>(
                             std::aligned_alloc(extension_alignment, size ? size : extension_alignment)),
                         std::free};
    std::memset(adapter.extension.get(), 0, size);
    info.device_extension = adapter.extension.get();
    {
        std::unique_lock lock(adapters_by_extension().mutex);
        adapters_by_extension().by_extension[info.device_extension] = &adapter;
    }
    fill_configuration(info.config, host.registration, adapter.access_ranges, host.extended_blocks());
}

// Undoes an adapter that did not start: HwFreeAdapterResources only if
// HwFindAdapter had found it.
std::nullopt_t abandon(port_host::state& host, adapter_state& adapter, bool found) {
    auto& info = adapter.info;
    if (found)
        call_miniport("HwFreeAdapterResources", PASSIVE_LEVEL,
                      [&] { host.registration.HwFreeAdapterResources(info.device_extension); });
    adapter.phase = adapter_phase::removed;
    {
        std::unique_lock lock(adapters_by_extension().mutex);
        adapters_by_extension().by_extension.erase(info.device_extension);
    }
    ostrel::kernel::control::unregister_physical_device(info.physical_device);
    host.release_device(adapter);
    return std::nullopt;
}

// After HwFindAdapter: the adapter-control types the port may use later.
void query_supported_controls(port_host::state& host, adapter_state& adapter) {
    auto& info = adapter.info;
    if (!host.registration.HwAdapterControl) return;
    std::vector<uint8_t> list(offsetof(SCSI_SUPPORTED_CONTROL_TYPE_LIST, SupportedTypeList) + ScsiAdapterControlMax);
    auto* supported = reinterpret_cast<PSCSI_SUPPORTED_CONTROL_TYPE_LIST>(list.data());
    supported->MaxControlType = ScsiAdapterControlMax;
    call_miniport("HwAdapterControl", DISPATCH_LEVEL, [&] {
        host.registration.HwAdapterControl(info.device_extension, ScsiQuerySupportedControlTypes, supported);
    });
    info.supported_controls.assign(supported->SupportedTypeList, supported->SupportedTypeList + ScsiAdapterControlMax);
}

// HwInitialize, then the passive routine it enabled, if any: whether both
// succeeded.
bool initialize(port_host::state& host, adapter_state& adapter) {
    auto& info = adapter.info;
    adapter.in_hw_initialize = true;
    BOOLEAN initialized = call_miniport("HwInitialize", DISPATCH_LEVEL,
                                        [&] { return host.registration.HwInitialize(info.device_extension); });
    adapter.in_hw_initialize = false;
    if (!initialized) return false;
    if (adapter.passive_routine) {
        BOOLEAN passive = call_miniport("HwPassiveInitializeRoutine", PASSIVE_LEVEL,
                                        [&] { return adapter.passive_routine(info.device_extension); });
        if (!passive) return false;
        info.passive_initialization = true;
    }
    return true;
}

}  // namespace

std::optional<adapter_id> port_host::state::add_adapter() {
    std::lock_guard pnp(pnp_mutex);
    if (!driver || !have_registration) throw std::logic_error("no driver has registered with the port");
    auto adapter = std::make_shared<adapter_state>(*this);
    {
        std::lock_guard lock(mutex);
        adapter->info.id = next_adapter++;
    }
    auto& info = adapter->info;
    KeInitializeSpinLock(&adapter->start_io_lock);
    create_devices(*this, *adapter);
    prepare_extension(*this, *adapter);

    BOOLEAN again = FALSE;
    ULONG found = call_miniport("HwFindAdapter", PASSIVE_LEVEL, [&] {
        return registration.HwFindAdapter(info.device_extension, info.physical_device, nullptr, info.physical_device,
                                          nullptr, &info.config, &again);
    });
    if (found != SP_RETURN_FOUND) return abandon(*this, *adapter, false);
    query_supported_controls(*this, *adapter);
    if (!initialize(*this, *adapter)) return abandon(*this, *adapter, true);

    adapter->phase = adapter_phase::running;
    {
        std::lock_guard lock(mutex);
        adapters[info.id] = adapter;
    }
    // Storport enumerates the bus of a newly started adapter.
    if (options.automatic_rescan) {
        adapter->scans_requested.fetch_add(1);
        scan_wake.bump();
    }
    return info.id;
}

void port_host::state::remove_adapter(std::shared_ptr<adapter_state> adapter) {
    std::lock_guard pnp(pnp_mutex);
    auto& info = adapter->info;
    {
        std::unique_lock lock(adapter->calls_mutex);
        if (adapter->phase != adapter_phase::running) return;
        adapter->phase = adapter_phase::removing;
        adapter->calls_idle.wait(lock, [&] { return adapter->calls_in_progress == 0; });
    }
    bool can_stop = info.supported_controls.size() > ScsiStopAdapter && info.supported_controls[ScsiStopAdapter];
    if (can_stop)
        call_miniport("HwAdapterControl", DISPATCH_LEVEL,
                      [&] { registration.HwAdapterControl(info.device_extension, ScsiStopAdapter, nullptr); });
    call_miniport("HwFreeAdapterResources", PASSIVE_LEVEL,
                  [&] { registration.HwFreeAdapterResources(info.device_extension); });
    {
        std::lock_guard lock(adapter->inflight_mutex);
        if (!adapter->inflight.empty())
            ostrel::kernel::control::bug_check(ostrel::kernel::control::scsi_verifier_detected_violation, outstanding_at_removal,
                                      "HwFreeAdapterResources returned with " +
                                          std::to_string(adapter->inflight.size()) +
                                          " request block(s) still outstanding",
                                      "HwFreeAdapterResources",
                                      reinterpret_cast<const void*>(registration.HwFreeAdapterResources));
    }
    {
        std::lock_guard lock(adapter->service_mutex);
        if (!adapter->service_irps.empty())
            ostrel::kernel::control::bug_check(ostrel::kernel::control::driver_verifier_iomanager_violation, outstanding_at_removal,
                                      "HwFreeAdapterResources returned with " +
                                          std::to_string(adapter->service_irps.size()) +
                                          " service request(s) still pending",
                                      "HwFreeAdapterResources",
                                      reinterpret_cast<const void*>(registration.HwFreeAdapterResources));
    }
    std::vector<disk_event> departed;
    {
        std::unique_lock lock(adapter->disks_mutex);
        adapter->scan_finished.wait(lock, [&] { return !adapter->scanning; });
        for (auto& disk : adapter->disks) departed.push_back({disk, false});
        adapter->disks.clear();
        adapter->phase = adapter_phase::removed;
    }
    notify_disks(departed);
    {
        std::unique_lock lock(adapters_by_extension().mutex);
        adapters_by_extension().by_extension.erase(info.device_extension);
    }
    ostrel::kernel::control::unregister_physical_device(info.physical_device);
    adapter->extension.reset();  // info keeps the stale address: callers may be copying info now
    std::lock_guard lock(mutex);
    adapters.erase(info.id);
    if (adapter->open_files.load() == 0) {
        release_device(*adapter);
    } else {
        retired_adapters.push_back(adapter);
    }
}

// Deletes the adapter's device objects once it is removed and no file is
// open on it any more.
void port_host::state::release_device(adapter_state& adapter) {
    {
        std::lock_guard lock(interface_mutex);
        physical_devices.erase(adapter.info.physical_device);
    }
    if (adapter.info.device) IoDeleteDevice(adapter.info.device);
    if (adapter.info.physical_device) IoDeleteDevice(adapter.info.physical_device);
    adapter.info.device = nullptr;
    adapter.info.physical_device = nullptr;
}

std::optional<adapter_id> port_host::add_adapter() {
    return state_->add_adapter();
}

void port_host::remove_adapter(adapter_id adapter) {
    state_->remove_adapter(state_->find_adapter(adapter));
}

std::vector<adapter_id> port_host::adapters() const {
    std::lock_guard lock(state_->mutex);
    std::vector<adapter_id> ids;
    for (auto& [id, adapter] : state_->adapters) ids.push_back(id);
    return ids;
}

adapter_info port_host::adapter(adapter_id adapter) const {
    return state_->find_adapter(adapter)->info;
}

}  // namespace ostrel::port
