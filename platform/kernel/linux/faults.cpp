// Fault plans: "make the nth call of this kind fail". Counting starts when
// the plan is made, and a plan fires once.
#include <mutex>

#include "platform/kernel/linux/kernel_internal.h"

namespace ostrel::kernel::detail {
namespace {

struct fault_plan {
    unsigned remaining = 0;  // 0: no plan
    ULONG tag = 0;           // pool only: 0 matches every tag
    NTSTATUS status = STATUS_UNSUCCESSFUL;
};

std::mutex plans_mutex;
fault_plan plans[static_cast<int>(fault_point::count)];
std::atomic<bool> any_plan{false};

void arm(fault_point point, unsigned nth, ULONG tag, NTSTATUS status) {
    std::lock_guard lock(plans_mutex);
    plans[static_cast<int>(point)] = {nth, tag, status};
    any_plan.store(true, std::memory_order_release);
}

}  // namespace

bool consume_fault(fault_point point, ULONG tag, NTSTATUS* status) {
    if (!any_plan.load(std::memory_order_acquire)) return false;
    std::lock_guard lock(plans_mutex);
    auto& plan = plans[static_cast<int>(point)];
    if (plan.remaining == 0) return false;
    if (plan.tag != 0 && plan.tag != tag) return false;
    if (--plan.remaining != 0) return false;
    if (status) *status = plan.status;
    return true;
}

}  // namespace ostrel::kernel::detail

namespace ostrel::kernel::control {

using ostrel::kernel::detail::arm;
using ostrel::kernel::detail::fault_point;

void fail_pool_allocation(unsigned nth, ULONG tag) {
    arm(fault_point::pool_allocation, nth, tag, STATUS_INSUFFICIENT_RESOURCES);
}
void fail_thread_creation(unsigned nth, NTSTATUS status) {
    arm(fault_point::thread_creation, nth, 0, status);
}
void fail_irp_build(unsigned nth) {
    arm(fault_point::irp_build, nth, 0, STATUS_INSUFFICIENT_RESOURCES);
}
void fail_mdl_mapping(unsigned nth) {
    arm(fault_point::mdl_mapping, nth, 0, STATUS_INSUFFICIENT_RESOURCES);
}
void fail_interface_registration(unsigned nth, NTSTATUS status) {
    arm(fault_point::interface_registration, nth, 0, status);
}
void clear_faults() {
    std::lock_guard lock(ostrel::kernel::detail::plans_mutex);
    for (auto& plan : ostrel::kernel::detail::plans) plan = {};
}

}  // namespace ostrel::kernel::control
