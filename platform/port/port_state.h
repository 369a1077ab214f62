// The port host's own records; shared by its source files only.
#pragma once

#include <map>
#include <mutex>
#include <condition_variable>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/port/port_host.h"
#include "platform/kernel/linux/kernel_control.h"
#include "platform/kernel/linux/retired_addresses.h"

namespace ostrel::port {

struct adapter_state;

// One request block in flight, with the buffers the miniport sees. Every
// buffer has exactly the size the block announces, so AddressSanitizer
// catches a miniport that writes past one.
struct request_state {
    std::shared_ptr<completion_state<scsi_result>> completion;
    std::unique_ptr<uint8_t[]> block;  // the SCSI_REQUEST_BLOCK or STORAGE_REQUEST_BLOCK and its extensions
    std::unique_ptr<uint8_t[]> srb_extension;
    std::vector<uint8_t> data_buffer;  // DataBuffer: data-out, or the one buffer of both directions
    IRP original_request{};            // what OriginalRequest points at
    bool shared_buffer = false;        // data-in arrives in data_buffer, not in result.data_in
    ULONG requested_in = 0;
    ULONG requested_out = 0;
    // Fields of the block the result is read from.
    UCHAR* srb_status = nullptr;
    UCHAR* scsi_status = nullptr;
    UCHAR* sense_length = nullptr;
    ULONG* transfer_length = nullptr;
    ULONG* in_length = nullptr;  // bidirectional extension's DataInTransferLength, else transfer_length
    PVOID srb() const { return block.get(); }
};

// Builds the request block for a command or function (request_block.cpp).
// Throws std::invalid_argument for what the chosen form cannot carry.
std::shared_ptr<request_state> build_request(const scsi_request& request, bool legacy, ULONG srb_extension_size);
std::shared_ptr<request_state> build_request(const function_request& request, bool legacy, ULONG srb_extension_size);
// Reads the miniport's results into the completion (no allocation).
void collect_result(request_state& request);

enum class adapter_phase { starting, running, removing, removed };

struct adapter_state {
    port_host::state& host;
    adapter_info info;
    std::unique_ptr<uint8_t[], void (*)(void*)> extension{nullptr, [](void*) {}};
    std::vector<ACCESS_RANGE> access_ranges;
    std::atomic<adapter_phase> phase{adapter_phase::starting};
    std::atomic<bool> in_hw_initialize{false};
    PHW_PASSIVE_INITIALIZE_ROUTINE passive_routine = nullptr;
    KSPIN_LOCK start_io_lock = 0;  // held around HwStartIo in the half-duplex model

    // Request blocks the miniport owns, by address.
    std::mutex inflight_mutex;
    std::unordered_map<const void*, std::shared_ptr<request_state>> inflight;
    ostrel::kernel::control::retired_addresses completed{4096};  // recently, to name a second completion

    // Service requests handed to HwProcessServiceRequest and not yet completed.
    std::mutex service_mutex;
    std::unordered_set<PIRP> service_irps;

    // Calls into the miniport that removal must let finish first.
    std::mutex calls_mutex;
    std::condition_variable calls_idle;
    int calls_in_progress = 0;

    std::atomic<int> open_files{0};

    // Bus: notifications, scans and the disks found.
    signal_counter bus_changes;
    signal_counter scans_done;
    std::atomic<uint32_t> scans_requested{0};
    mutable std::mutex disks_mutex;
    std::vector<disk_info> disks;
    bool scanning = false;
    std::condition_variable scan_finished;

    adapter_state(port_host::state& owner) : host(owner) {}
    bool enter_call();  // false once removal began
    void leave_call();
};

// What the adapter's device object carries for the port's dispatch routines.
struct port_device_extension {
    uint64_t magic;
    adapter_state* adapter;
};
inline constexpr uint64_t port_device_magic = 0x74726f70'6c657473ULL;

struct open_file {
    std::shared_ptr<adapter_state> adapter;
    PFILE_OBJECT file_object = nullptr;
    std::atomic<int> outstanding{0};
    signal_counter drained;  // bumped when a request of the file completes
};

struct port_host::state {
    host_options options;
    // Adapters, files, registration; serialises PnP (add, remove, unload).
    // Shared: every request looks its adapter or file up here, from the
    // submitting threads and the device connections at once.
    mutable std::shared_mutex mutex;
    std::recursive_mutex pnp_mutex;
    PDRIVER_OBJECT driver = nullptr;
    DRIVER_OBJECT bus_driver{};  // owns the PDOs
    bool have_registration = false;
    VIRTUAL_HW_INITIALIZATION_DATA registration{};
    std::atomic<unsigned> port_unloads{0};
    std::map<adapter_id, std::shared_ptr<adapter_state>> adapters;
    std::vector<std::shared_ptr<adapter_state>> retired_adapters;  // removed, devices still open
    adapter_id next_adapter = 0;
    std::map<file_id, std::shared_ptr<open_file>> files;
    file_id next_file = 1;

    // The scan thread.
    std::thread scanner;
    signal_counter scan_wake;
    std::atomic<bool> stopping{false};
    std::mutex observers_mutex;
    std::map<int, std::function<void(const disk_event&)>> disk_observers;
    int next_observer = 1;

    // Device interfaces of this host's adapters, by physical device object.
    int kernel_interface_observer = 0;
    std::mutex interface_mutex;
    std::map<PDEVICE_OBJECT, adapter_id> physical_devices;
    std::map<int, std::function<void(adapter_id, const ostrel::kernel::control::interface_event&)>> interface_observers;
    void interface_changed(const ostrel::kernel::control::interface_event& event);

    std::shared_ptr<adapter_state> find_adapter(adapter_id id) const;
    bool extended_blocks() const { return (registration.SrbTypeFlags & SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK) != 0; }

    // request_path.cpp
    scsi_ticket start(adapter_state& adapter, std::shared_ptr<request_state> request, scsi_callback on_complete);
    // adapter_lifecycle.cpp
    std::optional<adapter_id> add_adapter();
    void remove_adapter(std::shared_ptr<adapter_state> adapter);
    void release_device(adapter_state& adapter);
    // bus_scan.cpp
    void start_scanner();
    void stop_scanner();
    void scan(adapter_state& adapter);
    void notify_disks(const std::vector<disk_event>& events);
    // io_manager.cpp
    NTSTATUS send_file_irp(adapter_state& adapter, PFILE_OBJECT file, UCHAR major);
    // Puts exactly a request's input into its (empty) system buffer.
    using system_buffer_filler = std::function<void(std::vector<uint8_t>& system_buffer)>;
    service_ticket send_ioctl(file_id file, ULONG code, ULONG input_length, const system_buffer_filler& copy_input,
                              ULONG output_length, service_callback on_complete);
};

// Adapters by device extension, for the StorPort* routines. The shared lock
// is held while a notification is handled, so an adapter cannot go away
// under it.
struct adapter_registry {
    std::shared_mutex mutex;
    std::unordered_map<const void*, adapter_state*> by_extension;
};
adapter_registry& adapters_by_extension();

// What the StorPort* routines hand on, with the registry's shared lock held.
void complete_request(adapter_state& adapter, PVOID srb, const void* caller);          // request_path.cpp
void note_bus_change(adapter_state& adapter);                                          // bus_scan.cpp
ULONG complete_service_request(adapter_state& adapter, PIRP irp, const void* caller);  // io_manager.cpp

// The port's IRP_MJ_DEVICE_CONTROL routine, which StorPortInitialize installs.
NTSTATUS port_device_control(PDEVICE_OBJECT device, PIRP irp);  // io_manager.cpp
// The adapter whose device `device` is (nullptr for any other), and an IRP
// completed at once with `status` and no output.
adapter_state* adapter_of_device(PDEVICE_OBJECT device);  // driver_load.cpp
NTSTATUS complete_irp(PIRP irp, NTSTATUS status);         // driver_load.cpp

// The host whose DriverEntry is running on this thread (StorPortInitialize).
port_host::state*& loading_host();

// Calls a miniport routine at `irql` and checks that it came back at the same
// IRQL with no spin lock left held.
template <class Call>
auto call_miniport(const char* routine, KIRQL irql, Call&& call) {
    KIRQL entry = KeGetCurrentIrql();
    if (irql > entry) KfRaiseIrql(irql);
    unsigned locks = ostrel::kernel::control::spin_locks_held();
    struct restore {
        const char* routine;
        KIRQL irql, entry;
        unsigned locks;
        ~restore() {
            ostrel::kernel::control::check_routine_return(routine, irql, locks);
            if (irql > entry) KeLowerIrql(entry);
        }
    } guard{routine, irql, entry, locks};
    return call();
}

}  // namespace ostrel::port
