// The host side of the kernel stand-in: what the port host and the tests use
// to drive and observe the layer. Kernel code never includes this header.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kernel/storport.h"

namespace ostrel::kernel::control {

// ---- bug checks ----
// A bug check prints "*** STOP 0x...(NAME): <rule>" with the routine that
// noticed it and its caller, then aborts. Tests match the rule text.
[[noreturn]] void bug_check(ULONG code, ULONG_PTR parameter1, std::string_view rule, std::string_view routine,
                            const void* caller);
const char* bug_check_name(ULONG code);

// Bug-check codes used by the layer and the port host, with Windows' values.
inline constexpr ULONG irql_not_dispatch_level = 0x08;
inline constexpr ULONG irql_not_greater_or_equal = 0x09;
inline constexpr ULONG irql_not_less_or_equal = 0x0A;
inline constexpr ULONG spin_lock_already_owned = 0x0F;
inline constexpr ULONG spin_lock_not_owned = 0x10;
inline constexpr ULONG reference_by_pointer = 0x18;
inline constexpr ULONG no_more_irp_stack_locations = 0x35;
inline constexpr ULONG no_more_system_ptes = 0x3F;
inline constexpr ULONG multiple_irp_complete_requests = 0x44;
inline constexpr ULONG invalid_kernel_handle = 0x93;
inline constexpr ULONG driver_verifier_detected_violation = 0xC4;
inline constexpr ULONG driver_verifier_iomanager_violation = 0xC9;
inline constexpr ULONG pnp_detected_fatal_error = 0xCA;
inline constexpr ULONG driver_unloaded_without_cancelling_pending_operations = 0xCE;
inline constexpr ULONG scsi_verifier_detected_violation = 0xF1;

// ---- IRQL and locks of the calling thread ----
unsigned spin_locks_held();
bool is_system_thread();
KPRIORITY thread_priority(PKTHREAD thread);

// Bug-checks when a routine of the driver returned with a different IRQL or
// with spin locks it acquired still held. The port calls it after each call
// into the miniport; the layer does the same for system threads.
void check_routine_return(const char* routine, KIRQL expected_irql, unsigned expected_locks_held);

// ---- pool ----
struct pool_block {
    ULONG tag;
    size_t size;
    const void* address;
    const void* allocation_site;  // return address inside the allocating routine
};
std::vector<pool_block> pool_outstanding();
std::string describe_pool_blocks(const std::vector<pool_block>& blocks);
std::string tag_text(ULONG tag);  // the four characters in memory order
// Bug-checks (a driver unloading without freeing its pool) when any block is
// still allocated; `when` names the moment in the message.
void check_no_pool_leaks(const char* when);

// ---- system threads ----
// System threads whose routine has not yet returned.
unsigned system_threads_running();
// Joins the host threads of system threads that have ended.
void reap_system_threads();

// ---- IRPs ----
// A routine that replaces the I/O manager's own completion of an IRP that the
// host built with IoAllocateIrp. It runs inside IofCompleteRequest, on the
// completing thread, perhaps with driver locks held: it must not block. It
// owns the IRP and frees it with IoFreeIrp.
using irp_completion = void (*)(PIRP irp, void* context);
void set_irp_completion(PIRP irp, irp_completion routine, void* context);
// IoAllocateIrp and set_irp_completion in one look at the IRP table.
PIRP allocate_irp(CCHAR stack_size, irp_completion routine, void* context);
size_t irps_outstanding();

// Fills every MajorFunction entry with the I/O manager's routine that fails a
// request with STATUS_INVALID_DEVICE_REQUEST, as a new driver object has.
void initialize_driver_object(PDRIVER_OBJECT driver);
DRIVER_DISPATCH invalid_device_request;

// ---- devices and their interfaces ----
// Makes a device object a physical device object with an instance path, such
// as u"ROOT\\OSTREL\\0000", on which interfaces can be registered.
void register_physical_device(PDEVICE_OBJECT pdo, std::u16string instance_path);
// Withdraws the device's interfaces (disabling any that are enabled) and
// forgets it, as PnP does when a device node is removed.
void unregister_physical_device(PDEVICE_OBJECT pdo);

struct interface_event {
    GUID interface_class;
    std::u16string symbolic_link;
    PDEVICE_OBJECT physical_device;
    bool enabled;
};
// Observers run at PASSIVE_LEVEL inside IoSetDeviceInterfaceState (and
// unregister_physical_device), one event at a time.
using interface_observer = std::function<void(const interface_event&)>;
int add_interface_observer(interface_observer observer);
void remove_interface_observer(int id);
std::vector<interface_event> enabled_interfaces(const GUID& interface_class);

std::string to_utf8(std::u16string_view text);
std::string guid_text(const GUID& guid);  // "{3d64181a-9697-4e38-908e-2fa01c85e437}"

// ---- fault injection ----
// Each makes the nth matching call from now fail (1 = the next one). A plan
// fires once. clear_faults() cancels every plan.
void fail_pool_allocation(unsigned nth, ULONG tag = 0);  // tag 0: any tag
void fail_thread_creation(unsigned nth = 1, NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES);
void fail_irp_build(unsigned nth = 1);
void fail_mdl_mapping(unsigned nth = 1);
void fail_interface_registration(unsigned nth = 1, NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES);
void clear_faults();

}  // namespace ostrel::kernel::control
