// Shared between the stand-in's source files; not part of any interface.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/kernel/linux/kernel_control.h"
#include "platform/kernel/linux/retired_addresses.h"

namespace ostrel::kernel::detail {

struct kernel_thread;

// What the layer knows about the calling thread.
struct thread_state {
    KIRQL irql = PASSIVE_LEVEL;
    static constexpr unsigned max_held_locks = 16;
    PKSPIN_LOCK held_locks[max_held_locks] = {};
    unsigned held_count = 0;
    uint64_t id = 0;                         // never 0 once assigned; what a held spin lock records
    kernel_thread* thread_object = nullptr;  // set for system threads at start, lazily for others
};
thread_state& current_thread();

#define KERNEL_CALLER() __builtin_return_address(0)

// Bug-checks with the calling routine's name and its caller.
[[noreturn]] void violation(ULONG code, ULONG_PTR parameter1, std::string_view rule, const char* routine,
                            const void* caller);

// Fault plans: consume() returns true when this call is the one to fail.
enum class fault_point { pool_allocation, thread_creation, irp_build, mdl_mapping, interface_registration, count };
bool consume_fault(fault_point point, ULONG tag = 0, NTSTATUS* status = nullptr);

// Futex-backed waiting on a dispatcher header's SignalState.
bool wait_signalled(DISPATCHER_HEADER* header, bool consume, const LARGE_INTEGER* timeout);
void wake_waiters(DISPATCHER_HEADER* header, bool all);

void signal_thread_ended(kernel_thread* thread);

}  // namespace ostrel::kernel::detail
