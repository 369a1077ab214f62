// Bug checks: print which rule was broken, where, and abort, as the kernel
// stops the machine. The message goes to stderr in one write so that death
// tests and humans see it whole.
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/kernel/linux/kernel_internal.h"

namespace {

struct bug_check_code {
    ULONG code;
    const char* name;
};

constexpr bug_check_code bug_check_codes[] = {
    {ostrel::kernel::control::irql_not_dispatch_level, "IRQL_NOT_DISPATCH_LEVEL"},
    {ostrel::kernel::control::irql_not_greater_or_equal, "IRQL_NOT_GREATER_OR_EQUAL"},
    {ostrel::kernel::control::irql_not_less_or_equal, "IRQL_NOT_LESS_OR_EQUAL"},
    {ostrel::kernel::control::spin_lock_already_owned, "SPIN_LOCK_ALREADY_OWNED"},
    {ostrel::kernel::control::spin_lock_not_owned, "SPIN_LOCK_NOT_OWNED"},
    {ostrel::kernel::control::reference_by_pointer, "REFERENCE_BY_POINTER"},
    {ostrel::kernel::control::no_more_irp_stack_locations, "NO_MORE_IRP_STACK_LOCATIONS"},
    {ostrel::kernel::control::no_more_system_ptes, "NO_MORE_SYSTEM_PTES"},
    {ostrel::kernel::control::multiple_irp_complete_requests, "MULTIPLE_IRP_COMPLETE_REQUESTS"},
    {ostrel::kernel::control::invalid_kernel_handle, "INVALID_KERNEL_HANDLE"},
    {ostrel::kernel::control::driver_verifier_detected_violation, "DRIVER_VERIFIER_DETECTED_VIOLATION"},
    {ostrel::kernel::control::driver_verifier_iomanager_violation, "DRIVER_VERIFIER_IOMANAGER_VIOLATION"},
    {ostrel::kernel::control::pnp_detected_fatal_error, "PNP_DETECTED_FATAL_ERROR"},
    {ostrel::kernel::control::driver_unloaded_without_cancelling_pending_operations,
     "DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS"},
    {ostrel::kernel::control::scsi_verifier_detected_violation, "SCSI_VERIFIER_DETECTED_VIOLATION"},
};

std::string symbol_of(const void* address) {
    if (!address) return "an unknown caller";
    Dl_info info{};
    char text[512];
    if (dladdr(address, &info) && info.dli_sname) {
        int status = 0;
        char* readable = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        std::snprintf(text, sizeof text, "%s+0x%zx", status == 0 && readable ? readable : info.dli_sname,
                      static_cast<size_t>(static_cast<const char*>(address) -
                                          static_cast<const char*>(info.dli_saddr)));
        std::free(readable);
    } else if (info.dli_fname) {
        std::snprintf(text, sizeof text, "%s+0x%zx", info.dli_fname,
                      static_cast<size_t>(static_cast<const char*>(address) -
                                          static_cast<const char*>(info.dli_fbase)));
    } else {
        std::snprintf(text, sizeof text, "%p", address);
    }
    return text;
}

}  // namespace

namespace ostrel::kernel::control {

const char* bug_check_name(ULONG code) {
    for (const auto& entry : bug_check_codes)
        if (entry.code == code) return entry.name;
    return "UNKNOWN_BUG_CHECK";
}

void bug_check(ULONG code, ULONG_PTR parameter1, std::string_view rule, std::string_view routine, const void* caller) {
    char head[160];
    std::snprintf(head, sizeof head, "\n*** STOP 0x%08X (%s) parameter 0x%llx\n*** ", code, bug_check_name(code),
                  static_cast<unsigned long long>(parameter1));
    std::string message = head;
    message.append(rule);
    message += "\n*** in ";
    message.append(routine.empty() ? std::string_view("the kernel") : routine);
    message += ", called from ";
    message += symbol_of(caller);
    message += "\n";
    (void)!write(STDERR_FILENO, message.data(), message.size());
    void* frames[32];
    int depth = backtrace(frames, 32);
    backtrace_symbols_fd(frames, depth, STDERR_FILENO);
    std::abort();
}

}  // namespace ostrel::kernel::control

namespace ostrel::kernel::detail {

void violation(ULONG code, ULONG_PTR parameter1, std::string_view rule, const char* routine, const void* caller) {
    ostrel::kernel::control::bug_check(code, parameter1, rule, routine, caller);
}

}  // namespace ostrel::kernel::detail

extern "C" VOID NTAPI KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR BugCheckParameter1, ULONG_PTR, ULONG_PTR, ULONG_PTR) {
    ostrel::kernel::control::bug_check(BugCheckCode, BugCheckParameter1, "the driver called KeBugCheckEx", "KeBugCheckEx",
                              KERNEL_CALLER());
}
