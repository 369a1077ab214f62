// System threads: PASSIVE_LEVEL start, recorded priority, waitable thread
// objects reached through kernel handles, early termination, and a failing
// creation.
#include <gtest/gtest.h>

#include <atomic>

#include "platform/kernel/linux/kernel_control.h"

namespace ostrel::platform::testing {

namespace {

struct thread_report {
    KIRQL irql = 0xFF;
    bool system = false;
    KPRIORITY old_priority = -1;
    KPRIORITY new_priority = -1;
    bool ran_past_terminate = false;
    bool terminate_early = false;
};

VOID report_routine(PVOID context) {
    auto* report = static_cast<thread_report*>(context);
    report->irql = KeGetCurrentIrql();
    report->system = ostrel::kernel::control::is_system_thread();
    report->old_priority = KeSetPriorityThread(KeGetCurrentThread(), 26);
    report->new_priority = ostrel::kernel::control::thread_priority(KeGetCurrentThread());
    if (report->terminate_early) {
        PsTerminateSystemThread(STATUS_SUCCESS);
        report->ran_past_terminate = true;
    }
}

HANDLE start(thread_report& report) {
    HANDLE handle = nullptr;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    EXPECT_EQ(PsCreateSystemThread(&handle, 0, &attributes, nullptr, nullptr, report_routine, &report), STATUS_SUCCESS);
    return handle;
}

// The join a driver does: reference through the handle, wait, dereference, close.
void join(HANDLE handle) {
    PVOID thread = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(thread);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
}

TEST(system_thread, runs_at_passive_level_and_records_its_priority) {
    thread_report report;
    HANDLE handle = start(report);
    EXPECT_NE(reinterpret_cast<ULONG_PTR>(handle) & 0xFFFFFFFF80000000ULL, 0u);  // a kernel handle
    join(handle);
    EXPECT_EQ(report.irql, PASSIVE_LEVEL);
    EXPECT_TRUE(report.system);
    EXPECT_EQ(report.old_priority, 8);
    EXPECT_EQ(report.new_priority, 26);
    ostrel::kernel::control::reap_system_threads();
    EXPECT_EQ(ostrel::kernel::control::system_threads_running(), 0u);
}

TEST(system_thread, terminate_ends_the_thread_where_it_is) {
    thread_report report;
    report.terminate_early = true;
    join(start(report));
    EXPECT_FALSE(report.ran_past_terminate);
    EXPECT_EQ(report.new_priority, 26);
}

TEST(system_thread, the_thread_object_outlives_a_closed_handle_while_referenced) {
    thread_report report;
    HANDLE handle = start(report);
    PVOID thread = nullptr;
    ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    EXPECT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread, nullptr),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    ObDereferenceObject(thread);
}

TEST(system_thread, a_reference_of_another_type_is_refused) {
    thread_report report;
    HANDLE handle = start(report);
    static _OBJECT_TYPE* const other_type = reinterpret_cast<_OBJECT_TYPE*>(&report);
    PVOID thread = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, other_type, KernelMode, &thread, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    join(handle);
}

TEST(system_thread, creation_can_be_made_to_fail_with_a_chosen_status) {
    ostrel::kernel::control::fail_thread_creation(1, STATUS_NO_MEMORY);
    thread_report report;
    HANDLE handle = nullptr;
    EXPECT_EQ(PsCreateSystemThread(&handle, 0, nullptr, nullptr, nullptr, report_routine, &report), STATUS_NO_MEMORY);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(report.irql, 0xFF);  // never ran
    join(start(report));           // the plan fired once
    EXPECT_EQ(report.irql, PASSIVE_LEVEL);
}

TEST(ordinary_thread, has_a_thread_object_and_is_not_a_system_thread) {
    PKTHREAD self = KeGetCurrentThread();
    EXPECT_EQ(self, KeGetCurrentThread());
    EXPECT_FALSE(ostrel::kernel::control::is_system_thread());
    KPRIORITY old = KeSetPriorityThread(self, 12);
    EXPECT_EQ(ostrel::kernel::control::thread_priority(self), 12);
    KeSetPriorityThread(self, old);
}

}  // namespace

}  // namespace ostrel::platform::testing
