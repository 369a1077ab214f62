// Each rule the layer enforces is a bug check: these death tests make sure
// every check fires, with its message, on the broken call.
#include <gtest/gtest.h>

#include "platform/kernel/linux/kernel_control.h"

namespace ostrel::platform::testing {

namespace {

constexpr ULONG test_tag = 0x74736554;  // "Test"
constexpr ULONG other_tag = 0x72687441;  // "Athr"

VOID return_holding_lock(PVOID context) {
    KeAcquireSpinLockRaiseToDpc(static_cast<PKSPIN_LOCK>(context));
}

VOID return_at_dispatch(PVOID) {
    KfRaiseIrql(DISPATCH_LEVEL);
}

void start_thread(PKSTART_ROUTINE routine, PVOID context) {
    HANDLE handle;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    ASSERT_EQ(PsCreateSystemThread(&handle, 0, &attributes, nullptr, nullptr, routine, context), STATUS_SUCCESS);
    PVOID thread;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
}

struct broken_call {
    const char* name;
    void (*run)();
    const char* message;  // a regular expression on the bug check's output
};

const broken_call broken_calls[] = {
    {"infinite_wait_at_dispatch",
     [] {
         KEVENT event;
         KeInitializeEvent(&event, NotificationEvent, FALSE);
         KfRaiseIrql(DISPATCH_LEVEL);
         KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
     },
     "IRQL_NOT_LESS_OR_EQUAL.*waiting with a non-zero time-out above APC_LEVEL"},
    {"timed_wait_at_dispatch",
     [] {
         KEVENT event;
         KeInitializeEvent(&event, NotificationEvent, FALSE);
         LARGE_INTEGER timeout{};
         timeout.QuadPart = -10'000;
         KfRaiseIrql(DISPATCH_LEVEL);
         KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout);
     },
     "waiting with a non-zero time-out above APC_LEVEL"},
    {"wait_on_uninitialized_event",
     [] {
         KEVENT event{};
         KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
     },
     "not an initialized dispatcher object"},
    {"recursive_spin_lock",
     [] {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KeAcquireSpinLockRaiseToDpc(&lock);
         KeAcquireSpinLockRaiseToDpc(&lock);
     },
     "SPIN_LOCK_ALREADY_OWNED.*acquiring a spin lock that this thread already holds"},
    {"release_of_unowned_spin_lock",
     [] {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KfRaiseIrql(DISPATCH_LEVEL);
         KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
     },
     "SPIN_LOCK_NOT_OWNED.*releasing a spin lock that this thread does not hold"},
    {"release_at_wrong_irql",
     [] {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
         KfRaiseIrql(HIGH_LEVEL);
         KeReleaseSpinLock(&lock, old);
     },
     "IRQL_NOT_DISPATCH_LEVEL.*releasing a spin lock at an IRQL other than DISPATCH_LEVEL"},
    {"lowering_irql_with_lock_held",
     [] {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KeAcquireSpinLockRaiseToDpc(&lock);
         KeLowerIrql(PASSIVE_LEVEL);
     },
     "IRQL lowered below DISPATCH_LEVEL while a spin lock is held"},
    {"raise_to_lower_irql",
     [] {
         KfRaiseIrql(DISPATCH_LEVEL);
         KfRaiseIrql(PASSIVE_LEVEL);
     },
     "IRQL_NOT_GREATER_OR_EQUAL.*below the current one"},
    {"free_with_other_tag",
     [] { ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPoolNx, 16, test_tag), other_tag); },
     "freeing pool with tag 'Athr' that was allocated with 'Test'"},
    {"free_twice",
     [] {
         PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, 16, test_tag);
         ExFreePoolWithTag(block, test_tag);
         ExFreePoolWithTag(block, test_tag);
     },
     "freeing pool that was already freed"},
    // An allocator without a quarantine hands the same address out again and
    // again; a second free is still named as one after more frees than the
    // layer remembers.
    {"free_twice_after_the_address_was_reused",
     [] {
         for (int i = 0; i < 5000; ++i) ExFreePoolWithTag(ExAllocatePoolWithTag(NonPagedPoolNx, 16, test_tag), test_tag);
         PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, 16, test_tag);
         ExFreePoolWithTag(block, test_tag);
         ExFreePoolWithTag(block, test_tag);
     },
     "freeing pool that was already freed"},
    {"free_of_foreign_memory",
     [] {
         static char not_pool[16];
         ExFreePoolWithTag(not_pool, test_tag);
     },
     "freeing an address that no pool allocation returned"},
    {"paged_pool_at_dispatch",
     [] {
         KfRaiseIrql(DISPATCH_LEVEL);
         ExAllocatePoolWithTag(PagedPool, 16, test_tag);
     },
     "allocating paged pool above APC_LEVEL"},
    {"irp_completed_twice",
     [] {
         PIRP irp = IoAllocateIrp(1, FALSE);
         irp->IoStatus.Status = STATUS_SUCCESS;
         IoCompleteRequest(irp, IO_NO_INCREMENT);
         IoCompleteRequest(irp, IO_NO_INCREMENT);
     },
     "MULTIPLE_IRP_COMPLETE_REQUESTS.*completing an IRP that was already completed"},
    {"irp_completed_twice_after_the_address_was_reused",
     [] {
         for (int i = 0; i < 5000; ++i) IoFreeIrp(IoAllocateIrp(1, FALSE));
         PIRP irp = IoAllocateIrp(1, FALSE);
         irp->IoStatus.Status = STATUS_SUCCESS;
         IoCompleteRequest(irp, IO_NO_INCREMENT);
         IoFreeIrp(irp);
         IoCompleteRequest(irp, IO_NO_INCREMENT);
     },
     "MULTIPLE_IRP_COMPLETE_REQUESTS.*completing an IRP that was already completed"},
    {"irp_completed_with_pending",
     [] {
         PIRP irp = IoAllocateIrp(1, FALSE);
         IoCompleteRequest(irp, IO_NO_INCREMENT);
     },
     "completing an IRP with STATUS_PENDING"},
    {"system_thread_created_at_dispatch",
     [] {
         HANDLE handle;
         KfRaiseIrql(DISPATCH_LEVEL);
         PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr);
     },
     "creating a system thread above PASSIVE_LEVEL"},
    {"system_thread_returns_holding_lock",
     [] {
         static KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         start_thread(return_holding_lock, &lock);
     },
     "a system thread returned with a spin lock held"},
    {"system_thread_returns_at_raised_irql",
     [] { start_thread(return_at_dispatch, nullptr); },
     "a system thread returned at IRQL 2 instead of 0"},
    {"terminate_from_ordinary_thread", [] { PsTerminateSystemThread(STATUS_SUCCESS); },
     "PsTerminateSystemThread called by a thread that is not a system thread"},
    {"close_of_unopened_handle", [] { ZwClose(reinterpret_cast<HANDLE>(0x1234)); },
     "INVALID_KERNEL_HANDLE.*closing a handle that is not open"},
    {"dereference_of_non_object",
     [] {
         static char not_an_object[64];
         ObfDereferenceObject(not_an_object);
     },
     "REFERENCE_BY_POINTER"},
    {"routine_returning_with_lock_held",
     [] {
         KSPIN_LOCK lock;
         KeInitializeSpinLock(&lock);
         KeAcquireSpinLockRaiseToDpc(&lock);
         ostrel::kernel::control::check_routine_return("HwStartIo", DISPATCH_LEVEL, 0);
     },
     "HwStartIo returned with a spin lock held"},
    {"pool_leak",
     [] {
         ExAllocatePoolWithTag(NonPagedPoolNx, 240, 0x7274734F);  // "Ostr"
         ostrel::kernel::control::check_no_pool_leaks("at unload");
     },
     "pool still allocated at unload \\(1 block\\):.*'Ostr' 240 bytes"},
};

class kernel_rule : public ::testing::TestWithParam<broken_call> {};

TEST_P(kernel_rule, breaking_it_is_a_bug_check) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(GetParam().run(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(each, kernel_rule, ::testing::ValuesIn(broken_calls),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace ostrel::platform::testing

// Not static and not inlined, so the bug check can name it as the caller; at
// file scope, so that it names it plainly.
__attribute__((noinline)) void release_lock_nobody_holds() {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KfRaiseIrql(DISPATCH_LEVEL);
    KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
}

namespace ostrel::platform::testing {

TEST(kernel_bug_check, names_the_routine_and_its_caller) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(release_lock_nobody_holds(),
                 "STOP 0x00000010 \\(SPIN_LOCK_NOT_OWNED\\).*in KeReleaseSpinLock, called from "
                 "release_lock_nobody_holds");
}

TEST(kernel_rules, allowed_calls_at_their_limits_pass) {
    // A zero time-out may poll at DISPATCH_LEVEL; locks nest when distinct.
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KSPIN_LOCK outer, inner;
    KeInitializeSpinLock(&outer);
    KeInitializeSpinLock(&inner);
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&outer);
    KIRQL middle = KeAcquireSpinLockRaiseToDpc(&inner);
    EXPECT_EQ(middle, DISPATCH_LEVEL);
    EXPECT_EQ(ostrel::kernel::control::spin_locks_held(), 2u);
    LARGE_INTEGER poll{};
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    KeReleaseSpinLock(&outer, DISPATCH_LEVEL);  // locks may be released in any order
    KeReleaseSpinLock(&inner, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(ostrel::kernel::control::spin_locks_held(), 0u);
}

}  // namespace ostrel::platform::testing
