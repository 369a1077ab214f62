#include "server/iscsi_front_end/session_hop_trace.h"

#include "platform/shared/hop_trace.h"

namespace ostrel_host::iscsi_port {
namespace {

void mark_session_hop(ostrel::iscsi::session_hop hop) noexcept {
    hop_trace::mark_code(trace_code(hop));
}

}  // namespace

hop_marker session_hop_marker() {
    return hop_trace::mapped() ? mark_session_hop : nullptr;
}

}  // namespace ostrel_host::iscsi_port
