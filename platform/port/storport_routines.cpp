// The StorPort* routines a miniport calls. Each finds its adapter by the
// device extension; a pointer that is no adapter's extension is a bug check.
#include <cstdarg>

#include "platform/port/port_state.h"

namespace ostrel::port {

adapter_registry& adapters_by_extension() {
    static auto* registry = new adapter_registry;
    return *registry;
}

namespace {

constexpr ULONG_PTR bad_argument = 0x1000;

adapter_state& adapter_of(PVOID extension, const char* routine, const void* caller) {
    auto& registry = adapters_by_extension();
    auto found = registry.by_extension.find(extension);
    if (found == registry.by_extension.end()) {
        registry.mutex.unlock_shared();
        ostrel::kernel::control::bug_check(ostrel::kernel::control::scsi_verifier_detected_violation, bad_argument,
                                  "a device extension that belongs to no adapter", routine, caller);
    }
    return *found->second;
}

}  // namespace

}  // namespace ostrel::port

using namespace ostrel::port;

extern "C" VOID StorPortNotification(SCSI_NOTIFICATION_TYPE NotificationType, PVOID HwDeviceExtension, ...) {
    const void* caller = __builtin_return_address(0);
    std::shared_lock lock(adapters_by_extension().mutex);
    adapter_state& adapter = adapter_of(HwDeviceExtension, "StorPortNotification", caller);
    va_list arguments;
    va_start(arguments, HwDeviceExtension);
    switch (NotificationType) {
    case RequestComplete: complete_request(adapter, va_arg(arguments, PVOID), caller); break;
    case BusChangeDetected:
        (void)va_arg(arguments, int);  // the path: every scan covers path 0
        note_bus_change(adapter);
        break;
    case EnablePassiveInitialization: {
        auto routine = va_arg(arguments, PHW_PASSIVE_INITIALIZE_ROUTINE);
        // One byte: right for a BOOLEAN and for the zeroed LONG of the WDK's inline.
        auto* result = va_arg(arguments, PBOOLEAN);
        bool allowed = adapter.in_hw_initialize.load(std::memory_order_acquire) && routine;
        if (allowed) adapter.passive_routine = routine;
        *result = allowed ? TRUE : FALSE;
        break;
    }
    default: break;  // NextRequest and the rest mean nothing to a full-duplex virtual adapter
    }
    va_end(arguments);
}

extern "C" ULONG StorPortExtendedFunction(STORPORT_FUNCTION_CODE FunctionCode, PVOID HwDeviceExtension, ...) {
    const void* caller = __builtin_return_address(0);
    std::shared_lock lock(adapters_by_extension().mutex);
    adapter_state& adapter = adapter_of(HwDeviceExtension, "StorPortExtendedFunction", caller);
    va_list arguments;
    va_start(arguments, HwDeviceExtension);
    ULONG status = STOR_STATUS_NOT_IMPLEMENTED;
    if (FunctionCode == ExtFunctionCompleteServiceIrp)
        status = complete_service_request(adapter, va_arg(arguments, PIRP), caller);
    va_end(arguments);
    return status;
}
