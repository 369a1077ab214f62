#include "server/iscsi_front_end/session_hop_trace.h"

#include "platform/shared/hop_trace.h"

namespace ostrel::server::iscsi_front_end {
namespace {

void mark_session_hop(ostrel::iscsi::session_hop hop) noexcept {
    ostrel::hop_trace::mark_code(trace_code(hop));
}

}  // namespace

hop_marker session_hop_marker() {
    return ostrel::hop_trace::mapped() ? mark_session_hop : nullptr;
}

}  // namespace ostrel::server::iscsi_front_end
