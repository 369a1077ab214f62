// What the WDK makes inline on x64, with the same code, and so not imported
// from ntoskrnl.exe: the IRQL is CR8, the current thread is read from the
// processor control region, a spin lock is initialised by storing 0 and the
// system time is read from the shared user data page. The host build's
// linux/nt_inline.h declares the same routines as functions of the stand-in.
// Included by nt/nt_sync.h, after the types these routines take.
#pragma once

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

// ---- the current thread ----
// KPCR.Prcb.CurrentThread: the PCR is at gs:0, its KPRCB at 0x180, and the
// current thread the KPRCB's second pointer.
FORCEINLINE PKTHREAD KeGetCurrentThread(VOID) {
    PKTHREAD thread;
    __asm__ __volatile__("movq %%gs:0x188, %0" : "=r"(thread));
    return thread;
}

// ---- spin locks ----
FORCEINLINE VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    *SpinLock = 0;
}

// ---- system time ----
// As the WDK's macro: KUSER_SHARED_DATA.SystemTime, at 0x14.
#define KI_USER_SHARED_DATA 0xFFFFF78000000000ULL
FORCEINLINE VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    CurrentTime->QuadPart = *(volatile LONGLONG*)(KI_USER_SHARED_DATA + 0x14);
}

// ---- fast fails ----
// The compiler intrinsic of the WDK: int 0x29 with the code in ECX. In
// kernel mode it is bug check 0x139 KERNEL_SECURITY_CHECK_FAILURE.
[[noreturn]] FORCEINLINE VOID __fastfail(unsigned int Code) {
    __asm__ __volatile__("int $0x29" : : "c"(Code) : "memory");
    __builtin_unreachable();
}
