// The port host: plays Storport and the I/O manager around a Storport virtual
// miniport given by its DriverEntry. In-process API for tests and the front
// ends (device transport, iSCSI target, operator control); every call may be
// made from any thread at PASSIVE_LEVEL, concurrently.
//
// Lifecycle, in liburing's spirit: load -> add_adapter -> open / submit /
// wait -> close -> remove_adapter -> unload.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/port/port_types.h"
#include "platform/kernel/linux/kernel_control.h"

namespace ostrel::port {

struct host_options {
    // A bus-change notification starts a rescan on a host thread. Driver
    // tests that play the serving program themselves turn this off and
    // rescan explicitly.
    bool automatic_rescan = true;
    // Pool still allocated when the driver has unloaded is a bug check.
    bool leak_is_bug_check = true;
    // How long a scan waits for one INQUIRY or REPORT LUNS.
    std::chrono::milliseconds scan_command_timeout{10'000};
    std::u16string registry_path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\ostrel";
    // Adapters added by a successful load, as for the device nodes of an
    // installed driver (a process host uses 1). Tests add their own.
    unsigned device_nodes = 0;
};

// What HwFindAdapter and the port agreed on for one adapter.
struct adapter_info {
    adapter_id id = 0;
    PDEVICE_OBJECT physical_device = nullptr;  // the PDO, passed as HwContext
    PDEVICE_OBJECT device = nullptr;           // the adapter's device: file objects and service requests
    PVOID device_extension = nullptr;
    PORT_CONFIGURATION_INFORMATION config{};  // as HwFindAdapter left it
    std::vector<BOOLEAN> supported_controls;  // by SCSI_ADAPTER_CONTROL_TYPE
    bool passive_initialization = false;      // the miniport asked for it and it ran
};

class port_host {
public:
    explicit port_host(host_options options = {});
    ~port_host();  // unloads a driver that is still loaded
    port_host(const port_host&) = delete;
    port_host& operator=(const port_host&) = delete;

    // ---- the driver ----
    // Calls DriverEntry with a new driver object; returns its status.
    NTSTATUS load(PDRIVER_INITIALIZE driver_entry);
    // Closes open files, removes every adapter, calls DriverObject->DriverUnload,
    // then checks that no system thread and (as configured) no pool is left.
    void unload();
    bool loaded() const;
    PDRIVER_OBJECT driver_object() const;
    const VIRTUAL_HW_INITIALIZATION_DATA* registration() const;  // null before StorPortInitialize
    unsigned port_unload_calls() const;                          // how often the port's own DriverUnload ran

    // ---- adapters ("device nodes") ----
    // Finds, initializes and starts one adapter; nullopt when the miniport
    // declined (HwFindAdapter, HwInitialize or passive initialization).
    std::optional<adapter_id> add_adapter();
    // Stops the adapter (ScsiStopAdapter when supported), then
    // HwFreeAdapterResources. Its device lives on until its last file closes.
    void remove_adapter(adapter_id adapter);
    std::vector<adapter_id> adapters() const;
    adapter_info adapter(adapter_id adapter) const;

    // ---- file objects and service requests ----
    // IRP_MJ_CREATE on the adapter's device; the status of the create.
    NTSTATUS open(adapter_id adapter, file_id& file);
    // IRP_MJ_CLEANUP, then (once the file's requests have completed) IRP_MJ_CLOSE.
    void close(file_id file);
    PFILE_OBJECT file_object(file_id file) const;
    // IRP_MJ_DEVICE_CONTROL, METHOD_BUFFERED, as the I/O manager builds it.
    service_ticket submit_ioctl(file_id file, ULONG code, std::span<const uint8_t> input, ULONG output_length,
                                service_callback on_complete = {});
    // The same, with the input_length bytes of input written by `write_input`
    // straight into the request's system buffer (called once, before the
    // driver sees the request): input that comes from elsewhere is copied
    // once, not staged first.
    using input_writer = std::function<void(std::span<uint8_t> into)>;
    service_ticket submit_ioctl(file_id file, ULONG code, ULONG input_length, const input_writer& write_input,
                                ULONG output_length, service_callback on_complete = {});
    // The same, with the input in a buffer given away: it becomes the
    // request's system buffer, grown to max(input, output) bytes and zeroed
    // past the input. Input that had to be copied out of somewhere anyway
    // is then neither copied again nor zeroed first.
    service_ticket submit_ioctl(file_id file, ULONG code, std::vector<uint8_t>&& input, ULONG output_length,
                                service_callback on_complete = {});
    service_result ioctl(file_id file, ULONG code, std::span<const uint8_t> input, ULONG output_length);

    // ---- request blocks ----
    // HwStartIo at DISPATCH_LEVEL on the calling thread. A callback runs on
    // the completing thread, perhaps with miniport locks held: it must not
    // block or call into the port.
    scsi_ticket submit(adapter_id adapter, const scsi_request& request, scsi_callback on_complete = {});
    scsi_ticket submit(adapter_id adapter, const function_request& request, scsi_callback on_complete = {});
    scsi_result execute(adapter_id adapter, const scsi_request& request);

    // ---- bus ----
    uint32_t bus_changes(adapter_id adapter) const;
    bool wait_bus_change(adapter_id adapter, uint32_t seen, std::chrono::milliseconds timeout) const;
    // Queues a scan; returns the number of scans done once it is.
    uint32_t request_rescan(adapter_id adapter);
    uint32_t rescans_done(adapter_id adapter) const;
    bool wait_rescan(adapter_id adapter, uint32_t done, std::chrono::milliseconds timeout) const;
    std::vector<disk_info> disks(adapter_id adapter) const;
    // Observers run on the scanning thread, after the disk set changed.
    int add_disk_observer(std::function<void(const disk_event&)> observer);
    void remove_disk_observer(int id);

    // ---- device interfaces ----
    // Runs when the miniport enables or disables a device interface on one of
    // this host's adapters (inside IoSetDeviceInterfaceState, at PASSIVE_LEVEL,
    // perhaps inside HwFindAdapter): where a front end publishes the adapter
    // device and withdraws it.
    int add_interface_observer(std::function<void(adapter_id, const ostrel::kernel::control::interface_event&)> observer);
    void remove_interface_observer(int id);

    struct state;

private:
    std::unique_ptr<state> state_;
};

}  // namespace ostrel::port
