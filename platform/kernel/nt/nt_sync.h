// IRQL, spin locks, events and waits.
//
// The stand-in keeps the x64 sizes (KSPIN_LOCK 8 bytes, KEVENT 24) because the
// driver's records embed them and have fixed sizes. The contents are ours: a
// spin lock holds its owner, an event is a futex word. Rules of the real
// kernel are enforced (see platform/kernel/README.md) and break with a bug
// check.
#pragma once

#include "platform/kernel/nt/nt_status.h"
#include "platform/kernel/nt/nt_list.h"

// ---- IRQL ----
extern "C" {
NTSYSAPI KIRQL NTAPI KeGetCurrentIrql(VOID);
NTSYSAPI KIRQL NTAPI KfRaiseIrql(KIRQL NewIrql);
NTSYSAPI VOID NTAPI KeLowerIrql(KIRQL NewIrql);
}
#define KeRaiseIrql(NewIrql, OldIrql) (*(OldIrql) = KfRaiseIrql(NewIrql))

// ---- dispatcher objects ----
// Object types in DISPATCHER_HEADER.Type, with the kernel's numbering.
typedef enum _KOBJECTS {
    EventNotificationObject = 0,
    EventSynchronizationObject = 1,
    ThreadObject = 6,
} KOBJECTS;

typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;

typedef enum _KWAIT_REASON { Executive = 0, FreePage, PageIn, PoolAllocation, DelayExecution, Suspended, UserRequest } KWAIT_REASON;

// Same size and Type/SignalState offsets as Windows. The wait list that
// follows on Windows is unused: sleeping waiters are counted outside the
// object, so that signalling it is the setter's last access to it.
typedef struct _DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Signalling;
    UCHAR Size;
    UCHAR Reserved1;
    volatile LONG SignalState;  // futex word: 0 not signalled, 1 signalled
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
NTSYSAPI VOID NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
NTSYSAPI LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
NTSYSAPI LONG NTAPI KeResetEvent(PRKEVENT Event);
NTSYSAPI VOID NTAPI KeClearEvent(PRKEVENT Event);
NTSYSAPI LONG NTAPI KeReadStateEvent(PRKEVENT Event);

// Object is an event or a thread object. Timeout: NULL waits for ever; a
// negative value is relative, in 100 ns units; a positive one is an absolute
// system time. Returns STATUS_SUCCESS or STATUS_TIMEOUT.
NTSYSAPI NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                              BOOLEAN Alertable, PLARGE_INTEGER Timeout);
NTSYSAPI NTSTATUS NTAPI KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);
NTSYSAPI VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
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
FORCEINLINE LONG ReadAcquire(LONG const volatile* Source) {
    return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}
FORCEINLINE VOID WriteRelease(LONG volatile* Destination, LONG Value) {
    __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}

// ---- spin locks ----
typedef ULONG_PTR KSPIN_LOCK;  // 0 when free; otherwise the owner's identity
typedef KSPIN_LOCK* PKSPIN_LOCK;
static_assert(sizeof(KSPIN_LOCK) == 8);

extern "C" {
NTSYSAPI VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
NTSYSAPI KIRQL NTAPI KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
NTSYSAPI VOID NTAPI KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
NTSYSAPI VOID NTAPI KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
NTSYSAPI VOID NTAPI KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
}
#define KeAcquireSpinLock(SpinLock, OldIrql) (*(OldIrql) = KeAcquireSpinLockRaiseToDpc(SpinLock))

// ---- bug checks ----
extern "C" {
[[noreturn]] NTSYSAPI VOID NTAPI KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR BugCheckParameter1,
                                              ULONG_PTR BugCheckParameter2, ULONG_PTR BugCheckParameter3,
                                              ULONG_PTR BugCheckParameter4);
}
