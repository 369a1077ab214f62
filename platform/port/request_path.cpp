// The request path: HwStartIo at DISPATCH_LEVEL on the submitting thread, and
// the completion that a miniport reports with StorPortNotification, on any
// thread, perhaps with its own locks held. The completion records the result
// and wakes the waiter; it never blocks and never calls back into the miniport.
#include <stdexcept>

#include "platform/port/port_state.h"
#include "platform/shared/hop_trace.h"

namespace ostrel::port {
namespace {

// SCSI verifier parameter 1 values.
constexpr ULONG_PTR completed_twice = 0x1003;
constexpr ULONG_PTR invalid_status = 0x1004;

// Wakes the waiter, then runs the callback, if there is one.
void finish(completion_state<scsi_result>& completion) {
    completion.done.bump();
    if (completion.callback) completion.callback(completion.result);
}

scsi_ticket refused(std::shared_ptr<completion_state<scsi_result>> completion) {
    completion->result.started = false;
    completion->result.srb_status = SRB_STATUS_NO_DEVICE;
    finish(*completion);
    return scsi_ticket(std::move(completion));
}

}  // namespace

bool adapter_state::enter_call() {
    std::lock_guard lock(calls_mutex);
    if (phase.load(std::memory_order_acquire) != adapter_phase::running) return false;
    ++calls_in_progress;
    return true;
}

void adapter_state::leave_call() {
    std::lock_guard lock(calls_mutex);
    if (--calls_in_progress == 0) calls_idle.notify_all();
}

scsi_ticket port_host::state::start(adapter_state& adapter, std::shared_ptr<request_state> request,
                                    scsi_callback on_complete) {
    request->completion->callback = std::move(on_complete);
    if (!adapter.enter_call()) return refused(request->completion);
    // The ticket keeps the block alive, so a miniport that completes it twice
    // meets the bug check rather than freed memory.
    scsi_ticket ticket(request->completion, request);
    PVOID srb = request->srb();
    {
        std::lock_guard lock(adapter.inflight_mutex);
        adapter.inflight[srb] = request;
        adapter.completed.reuse(srb);
    }
    request.reset();  // the in-flight table owns it now; it may complete before HwStartIo returns
    bool half_duplex = adapter.info.config.SynchronizationModel == StorSynchronizeHalfDuplex;
    auto start_io = registration.HwStartIo;
    void* extension = adapter.info.device_extension;
    call_miniport("HwStartIo", DISPATCH_LEVEL, [&] {
        if (half_duplex) KeAcquireSpinLockAtDpcLevel(&adapter.start_io_lock);
        start_io(extension, static_cast<PSCSI_REQUEST_BLOCK>(srb));
        if (half_duplex) KeReleaseSpinLockFromDpcLevel(&adapter.start_io_lock);
    });
    adapter.leave_call();
    return ticket;
}

// StorPortNotification(RequestComplete).
void complete_request(adapter_state& adapter, PVOID srb, const void* caller) {
    ostrel::hop_trace::mark(ostrel::hop_trace::hop::command_completed);
    std::shared_ptr<request_state> request;
    {
        std::lock_guard lock(adapter.inflight_mutex);
        auto found = adapter.inflight.find(srb);
        if (found == adapter.inflight.end()) {
            bool twice = adapter.completed.retired(srb);
            adapter.inflight_mutex.unlock();
            ostrel::kernel::control::bug_check(ostrel::kernel::control::scsi_verifier_detected_violation, completed_twice,
                                      twice ? "completing a request block that was already completed"
                                            : "completing a request block that the port does not own",
                                      "StorPortNotification(RequestComplete)", caller);
        }
        request = std::move(found->second);
        adapter.inflight.erase(found);
        adapter.completed.retire(srb);
    }
    if (*request->srb_status == SRB_STATUS_PENDING)
        ostrel::kernel::control::bug_check(ostrel::kernel::control::scsi_verifier_detected_violation, invalid_status,
                                  "completing a request block with SRB_STATUS_PENDING",
                                  "StorPortNotification(RequestComplete)", caller);
    collect_result(*request);
    finish(*request->completion);
}

}  // namespace ostrel::port

namespace ostrel::port {
namespace {

bool wants_legacy(const port_host::state& host, block_form form) {
    bool extended = host.extended_blocks();
    bool legacy_allowed = (host.registration.SrbTypeFlags & SRB_TYPE_FLAG_SCSI_REQUEST_BLOCK) || !extended;
    switch (form) {
    case block_form::extended:
        if (!extended) throw std::invalid_argument("the miniport did not register for extended request blocks");
        return false;
    case block_form::legacy:
        if (!legacy_allowed) throw std::invalid_argument("the miniport did not register for legacy request blocks");
        return true;
    default: return !extended;
    }
}

}  // namespace

scsi_ticket port_host::submit(adapter_id adapter, const scsi_request& request, scsi_callback on_complete) {
    auto record = state_->find_adapter(adapter);
    bool legacy = wants_legacy(*state_, request.form);
    return state_->start(*record, build_request(request, legacy, state_->registration.SrbExtensionSize),
                         std::move(on_complete));
}

scsi_ticket port_host::submit(adapter_id adapter, const function_request& request, scsi_callback on_complete) {
    auto record = state_->find_adapter(adapter);
    bool legacy = wants_legacy(*state_, request.form);
    return state_->start(*record, build_request(request, legacy, state_->registration.SrbExtensionSize),
                         std::move(on_complete));
}

scsi_result port_host::execute(adapter_id adapter, const scsi_request& request) {
    return submit(adapter, request).wait();
}

}  // namespace ostrel::port
