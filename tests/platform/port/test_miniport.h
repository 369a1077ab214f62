// A small Storport virtual miniport of the tests' own: it registers, finds
// its adapter and publishes an interface like a real virtual miniport, plays
// a few SCSI targets, completes at once or from its own system thread (with
// a spin lock held), and records what the port handed it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/kernel/linux/kernel_control.h"

namespace ostrel::platform::testing::test_miniport {

inline constexpr GUID interface_class = {0x7e1c2f0a, 0x55d3, 0x4b8e, {0x9a, 0x11, 0x0c, 0x2d, 0x3e, 0x4f, 0x50, 0x61}};
inline constexpr ULONG pool_tag = 0x74734D54;  // "TMst"
inline constexpr ULONG srb_extension_size = 64;
inline constexpr ULONG echo_ioctl = IOCTL_MINIPORT_PROCESS_SERVICE_IRP;

// Opcodes the targets answer besides INQUIRY and REPORT LUNS.
inline constexpr uint8_t opcode_echo = 0xC0;         // data-in = data-out reversed, lowered by `shorten_by`
inline constexpr uint8_t opcode_check = 0xC1;        // CHECK CONDITION with 18 bytes of sense
inline constexpr uint8_t opcode_rendezvous = 0xC2;   // HwStartIo spins until `rendezvous` calls are inside
inline constexpr uint8_t opcode_hold = 0xC3;         // kept until released or the adapter is freed
inline constexpr uint8_t opcode_complete_twice = 0xC4;
inline constexpr uint8_t opcode_return_locked = 0xC5;  // HwStartIo returns with a spin lock held
inline constexpr uint8_t opcode_complete_locked = 0xC6;  // HwStartIo completes with its completion lock held

// Service-request input byte 0 chooses what HwProcessServiceRequest does.
inline constexpr uint8_t service_pend = 'P';      // keep the IRP for the cleanup hook or complete_pended()
inline constexpr uint8_t service_announce = 'B';  // StorPortNotification(BusChangeDetected)
inline constexpr uint8_t service_complete_twice = 'T';
inline constexpr uint8_t service_cancel = 'C';    // sent by the cleanup hook: ends the file's pended IRP
inline constexpr uint8_t service_release_held = 'R';  // completes the held commands with the completion lock held

struct behaviour {
    ULONG srb_type_flags = SRB_TYPE_FLAG_SCSI_REQUEST_BLOCK | SRB_TYPE_FLAG_STORAGE_REQUEST_BLOCK;
    ULONG init_data_size = sizeof(VIRTUAL_HW_INITIALIZATION_DATA);
    bool full_duplex = true;
    bool find_adapter = true;
    bool initialize = true;
    bool passive_initialization = true;
    bool adapter_control = true;  // supports query, stop and restart
    bool defer_completions = false;  // complete from the miniport's system thread
    bool hook_cleanup = true;
    bool leak_pool = false;
    bool finish_held_at_free = false;  // HwFreeAdapterResources has the worker complete the held commands
    std::set<uint8_t> present_targets = {0};
    std::map<uint8_t, std::vector<uint8_t>> extra_luns;  // reported by REPORT LUNS, per target
    uint32_t shorten_by = 0;
    int rendezvous = 2;
    std::chrono::milliseconds rendezvous_limit{10'000};  // gives up waiting after this
    ULONG_PTR service_information = ~ULONG_PTR(0);  // ~0: min(input, output)
};

// One HwStartIo call as the miniport saw it.
struct start_record {
    KIRQL irql = 0;
    std::thread::id thread;
    std::vector<uint8_t> block;  // the request block's bytes: 88, or SrbLength of an extended one
    const void* address = nullptr;
    bool srb_extension_zeroed = false;
    std::vector<uint8_t> data_out;
    std::vector<uint8_t> cdb;
};

struct service_record {
    KIRQL irql = 0;
    ULONG code = 0;
    ULONG input_length = 0;
    ULONG output_length = 0;
    std::vector<uint8_t> input;
    PFILE_OBJECT file = nullptr;
    bool same_buffer_for_output = false;
};

struct log {
    std::mutex mutex;
    std::vector<start_record> starts;
    std::vector<service_record> services;
    std::vector<SCSI_ADAPTER_CONTROL_TYPE> controls;
    std::vector<PFILE_OBJECT> cleanups;   // through the driver's own IRP_MJ_CLEANUP hook
    PORT_CONFIGURATION_INFORMATION config_seen{};
    PVOID hw_context = nullptr;
    PVOID lower_device = nullptr;
    bool extension_zeroed = false;
    ULONG extension_size_seen = 0;
    KIRQL find_irql = 0xFF, initialize_irql = 0xFF, passive_irql = 0xFF, free_irql = 0xFF, control_irql = 0xFF;
    int free_calls = 0;
    int unload_wrapper_calls = 0;
    std::atomic<int> inside_start{0};
    std::atomic<int> most_inside_start{0};
    std::atomic<int> held{0};
    std::atomic<int> completion_lock_holders{0};  // inside the completion lock now
};

behaviour& settings();
// How many of the miniport's completion locks the calling thread holds: a
// callback run under one sees it, a callback on another thread while the
// miniport's own thread still holds its lock does not.
int completion_locks_held_here();
log& record();
void reset();  // default behaviour, empty log

NTSTATUS driver_entry(PDRIVER_OBJECT driver, PUNICODE_STRING registry_path);

// Completes every held command (opcode_hold) of the adapter with this status.
void release_held(PVOID device_extension, UCHAR srb_status);
// Completes the IRP kept by service_pend.
void complete_pended(PVOID device_extension, NTSTATUS status);

}  // namespace ostrel::platform::testing::test_miniport
