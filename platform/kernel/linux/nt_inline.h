// The routines the WDK makes inline on x64 (windows/nt_inline.h: CR8, the
// processor control region, a store of 0, the shared user data page), which
// in the host build are functions of the stand-in, so that it can check and
// observe them: the IRQL is a per-thread number, the current thread the
// stand-in's thread object, and the system time comes from the host's clock.
// Included by nt/nt_sync.h, after the types these routines take.
#pragma once

extern "C" {
// ---- IRQL ----
NTKERNELAPI KIRQL NTAPI KeGetCurrentIrql(VOID);
NTKERNELAPI KIRQL NTAPI KfRaiseIrql(KIRQL NewIrql);
NTKERNELAPI VOID NTAPI KeLowerIrql(KIRQL NewIrql);

// ---- the current thread ----
NTKERNELAPI PKTHREAD NTAPI KeGetCurrentThread(VOID);

// ---- spin locks ----
NTKERNELAPI VOID NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock);

// ---- system time ----
NTKERNELAPI VOID NTAPI KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
}
