// Events and waits. SignalState is a futex word changed only by atomic
// read-modify-write operations (release when signalling, acquire when a wait
// observes or consumes the signal), so ThreadSanitizer sees the
// happens-before edge that the kernel's dispatcher lock gives on Windows.
#include <time.h>

#include <atomic>
#include <chrono>

#include "platform/kernel/linux/futex_waiters.h"
#include "platform/kernel/linux/kernel_internal.h"
#include "platform/shared/hop_trace.h"

using ostrel::kernel::detail::current_thread;
using ostrel::kernel::detail::violation;

namespace {

constexpr UCHAR dispatcher_size = sizeof(DISPATCHER_HEADER) / sizeof(LONG);
constexpr LONGLONG ticks_per_second = 10'000'000;  // system time counts 100 ns
// Seconds from 1601-01-01 (the system time epoch) to 1970-01-01.
constexpr LONGLONG epoch_difference_seconds = 11'644'473'600LL;

std::atomic_ref<LONG> signal_word(DISPATCHER_HEADER* header) {
    return std::atomic_ref<LONG>(const_cast<LONG&>(header->SignalState));
}
static_assert(sizeof(LONG) == sizeof(std::uint32_t));

LONGLONG system_time_now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return (now.tv_sec + epoch_difference_seconds) * ticks_per_second + now.tv_nsec / 100;
}

// Relative 100 ns ticks left before a time-out (NULL: for ever).
bool deadline_from(const LARGE_INTEGER* timeout, std::chrono::steady_clock::time_point& deadline) {
    if (!timeout) return false;
    LONGLONG ticks = timeout->QuadPart < 0 ? -timeout->QuadPart : timeout->QuadPart - system_time_now();
    if (ticks < 0) ticks = 0;
    deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ticks * 100);
    return true;
}

bool try_take(DISPATCHER_HEADER* header, bool consume) {
    auto state = signal_word(header);
    if (!consume) return state.load(std::memory_order_acquire) != 0;
    LONG expected = 1;
    return state.compare_exchange_strong(expected, 0, std::memory_order_acquire, std::memory_order_relaxed);
}

void check_dispatcher_object(DISPATCHER_HEADER* header, const char* routine, const void* caller) {
    if (header->Size != dispatcher_size || (header->Type != EventNotificationObject &&
                                            header->Type != EventSynchronizationObject && header->Type != ThreadObject))
        violation(ostrel::kernel::control::driver_verifier_detected_violation, reinterpret_cast<ULONG_PTR>(header),
                  "waiting on or signalling an object that is not an initialized dispatcher object", routine, caller);
}

}  // namespace

namespace ostrel::kernel::detail {

bool wait_signalled(DISPATCHER_HEADER* header, bool consume, const LARGE_INTEGER* timeout) {
    std::chrono::steady_clock::time_point deadline;
    bool timed = deadline_from(timeout, deadline);
    bool waited = false;
    for (;;) {
        if (try_take(header, consume)) {
            if (waited) ostrel::hop_trace::mark(ostrel::hop_trace::hop::worker_woken);
            return true;
        }
        waited = true;
        if (!ostrel::kernel::futex_waiters::wait_while(const_cast<LONG*>(&header->SignalState), 0, timed ? &deadline : nullptr))
            return false;
    }
}

// The futex wake names the address without touching it, which is harmless
// even when the memory has been freed or reused.
void wake_waiters(DISPATCHER_HEADER* header, bool all) {
    ostrel::kernel::futex_waiters::wake(const_cast<LONG*>(&header->SignalState), all);
}

}  // namespace ostrel::kernel::detail

extern "C" VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    Event->Header = {};
    Event->Header.Type = Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject;
    Event->Header.Size = dispatcher_size;
    Event->Header.SignalState = State ? 1 : 0;
}

extern "C" LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) {
    auto& self = current_thread();
    if (self.irql > DISPATCH_LEVEL)
        violation(ostrel::kernel::control::irql_not_less_or_equal, self.irql, "KeSetEvent above DISPATCH_LEVEL", "KeSetEvent",
                  KERNEL_CALLER());
    check_dispatcher_object(&Event->Header, "KeSetEvent", KERNEL_CALLER());
    bool all = Event->Header.Type == EventNotificationObject;  // read before the event may be freed
    LONG previous = signal_word(&Event->Header).exchange(1, std::memory_order_seq_cst);
    if (previous == 0) ostrel::kernel::detail::wake_waiters(&Event->Header, all);
    return previous;
}

extern "C" LONG NTAPI KeResetEvent(PRKEVENT Event) {
    check_dispatcher_object(&Event->Header, "KeResetEvent", KERNEL_CALLER());
    return signal_word(&Event->Header).exchange(0, std::memory_order_acq_rel);
}

extern "C" VOID NTAPI KeClearEvent(PRKEVENT Event) {
    check_dispatcher_object(&Event->Header, "KeClearEvent", KERNEL_CALLER());
    signal_word(&Event->Header).exchange(0, std::memory_order_acq_rel);
}

extern "C" LONG NTAPI KeReadStateEvent(PRKEVENT Event) {
    return signal_word(&Event->Header).load(std::memory_order_acquire);
}

extern "C" NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN,
                                                PLARGE_INTEGER Timeout) {
    auto& self = current_thread();
    bool may_block = !Timeout || Timeout->QuadPart != 0;
    if (self.irql > DISPATCH_LEVEL || (may_block && self.irql > APC_LEVEL))
        violation(ostrel::kernel::control::irql_not_less_or_equal, self.irql, "waiting with a non-zero time-out above APC_LEVEL",
                  "KeWaitForSingleObject", KERNEL_CALLER());
    auto* header = static_cast<DISPATCHER_HEADER*>(Object);
    check_dispatcher_object(header, "KeWaitForSingleObject", KERNEL_CALLER());
    bool consume = header->Type == EventSynchronizationObject;
    return ostrel::kernel::detail::wait_signalled(header, consume, Timeout) ? STATUS_SUCCESS : STATUS_TIMEOUT;
}

extern "C" NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval) {
    auto& self = current_thread();
    if (self.irql > APC_LEVEL)
        violation(ostrel::kernel::control::irql_not_less_or_equal, self.irql, "KeDelayExecutionThread above APC_LEVEL",
                  "KeDelayExecutionThread", KERNEL_CALLER());
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    ostrel::kernel::detail::wait_signalled(&never.Header, false, Interval);
    return STATUS_SUCCESS;
}

extern "C" VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    CurrentTime->QuadPart = system_time_now();
}
