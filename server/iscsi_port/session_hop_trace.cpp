#include "server/iscsi_port/session_hop_trace.h"

#include <time.h>

#include "platform/hop_trace.h"

namespace ostrel_host::iscsi_port {
namespace {

void mark_session_hop(ostrel::iscsi::session_hop hop) noexcept {
    hop_trace::trace_file* file = hop_trace::mapped();
    if (file->armed.load(std::memory_order_relaxed) == 0) return;
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t slot = file->next.fetch_add(1, std::memory_order_relaxed);
    if (slot >= hop_trace::capacity) return;
    file->marks[slot] = {static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u +
                             static_cast<std::uint64_t>(now.tv_nsec),
                         trace_code(hop), 0};
}

}  // namespace

hop_marker session_hop_marker() {
    return hop_trace::mapped() ? mark_session_hop : nullptr;
}

}  // namespace ostrel_host::iscsi_port
