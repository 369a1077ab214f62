// IRQL, spin locks, events and waits, as the Windows x64 kernel has them.
// What the WDK makes inline on x64 is inline here too, with the same code:
// the IRQL is CR8, the current thread is read from the processor control
// region (gs:[0x188]), and a spin lock is initialised by storing 0. The rest
// are exports of ntoskrnl.exe.
#pragma once

#include "platform/kernel/windows/nt_status.h"
#include "platform/kernel/windows/nt_list.h"

// ---- IRQL (CR8 on x64) ----
FORCEINLINE KIRQL KeGetCurrentIrql(VOID) {
    ULONG64 irql;
    __asm__ __volatile__("mov %%cr8, %0" : "=r"(irql));
    return (KIRQL)irql;
}
FORCEINLINE KIRQL KfRaiseIrql(KIRQL NewIrql) {
    KIRQL old_irql = KeGetCurrentIrql();
    __asm__ __volatile__("mov %0, %%cr8" : : "r"((ULONG64)NewIrql) : "memory");
    return old_irql;
}
FORCEINLINE VOID KeLowerIrql(KIRQL NewIrql) {
    __asm__ __volatile__("mov %0, %%cr8" : : "r"((ULONG64)NewIrql) : "memory");
}
#define KeRaiseIrql(NewIrql, OldIrql) (*(OldIrql) = KfRaiseIrql(NewIrql))

// ---- dispatcher objects ----
typedef enum _KOBJECTS {
    EventNotificationObject = 0,
    EventSynchronizationObject = 1,
    ThreadObject = 6,
} KOBJECTS;

typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;

typedef enum _KWAIT_REASON { Executive = 0, FreePage, PageIn, PoolAllocation, DelayExecution, Suspended, UserRequest } KWAIT_REASON;

// The leading fields as the WDK names them (Type, ..., SignalState,
// WaitListHead); the kernel alone reads or writes them.
typedef struct _DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Signalling;
    UCHAR Size;
    UCHAR Reserved1;
    volatile LONG SignalState;
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

static_assert(sizeof(DISPATCHER_HEADER) == 24);
static_assert(sizeof(KEVENT) == 24);
static_assert(offsetof(DISPATCHER_HEADER, SignalState) == 4);

typedef LONG KPRIORITY_INCREMENT;
#define IO_NO_INCREMENT 0
#define EVENT_INCREMENT 1

extern "C" {
NTKERNELAPI VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
NTKERNELAPI LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
NTKERNELAPI LONG NTAPI KeResetEvent(PRKEVENT Event);
NTKERNELAPI VOID NTAPI KeClearEvent(PRKEVENT Event);
NTKERNELAPI LONG NTAPI KeReadStateEvent(PRKEVENT Event);

// Object is an event or a thread object. Timeout: NULL waits for ever; a
// negative value is relative, in 100 ns units; a positive one is an absolute
// system time. Returns STATUS_SUCCESS or STATUS_TIMEOUT.
NTKERNELAPI NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                                 BOOLEAN Alertable, PLARGE_INTEGER Timeout);
NTKERNELAPI NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);
}

// On x64 the system time is read from the shared user data page, as the
// WDK's macro does (KUSER_SHARED_DATA.SystemTime at 0x14).
#define KI_USER_SHARED_DATA 0xFFFFF78000000000ULL
FORCEINLINE VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    CurrentTime->QuadPart = *(volatile LONGLONG*)(KI_USER_SHARED_DATA + 0x14);
}

// ---- interlocked operations (full barriers, as the WDK's intrinsics) ----
FORCEINLINE LONG InterlockedIncrement(LONG volatile* Addend) {
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedDecrement(LONG volatile* Addend) {
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
    return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
    return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand) {
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}
FORCEINLINE LONG InterlockedOr(LONG volatile* Destination, LONG Value) {
    return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedAnd(LONG volatile* Destination, LONG Value) {
    return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST);
}
// On x64 an ordinary load has acquire and an ordinary store release
// semantics; the builtins add only the compiler barrier.
FORCEINLINE LONG ReadAcquire(LONG const volatile* Source) {
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}
FORCEINLINE VOID WriteRelease(LONG volatile* Destination, LONG Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}

// ---- spin locks ----
typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;
static_assert(sizeof(KSPIN_LOCK) == 8);

FORCEINLINE VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    *SpinLock = 0;
}

extern "C" {
NTKERNELAPI KIRQL NTAPI KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
NTKERNELAPI VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
NTKERNELAPI VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
NTKERNELAPI VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
}
#define KeAcquireSpinLock(SpinLock, OldIrql) (*(OldIrql) = KeAcquireSpinLockRaiseToDpc(SpinLock))

// ---- bug checks and fast fails ----
extern "C" {
[[noreturn]] NTKERNELAPI VOID NTAPI KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR BugCheckParameter1,
                                                 ULONG_PTR BugCheckParameter2, ULONG_PTR BugCheckParameter3,
                                                 ULONG_PTR BugCheckParameter4);
}

// The compiler intrinsic of the WDK: int 0x29 with the code in ECX. In
// kernel mode it is bug check 0x139 KERNEL_SECURITY_CHECK_FAILURE.
[[noreturn]] FORCEINLINE VOID __fastfail(unsigned int Code) {
    __asm__ __volatile__("int $0x29" : : "c"(Code) : "memory");
    __builtin_unreachable();
}
