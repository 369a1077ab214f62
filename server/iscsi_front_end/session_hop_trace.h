// The iSCSI sessions' hops in the host build's hop trace (platform/shared/hop_trace.h),
// beside the port's and kelvad's marks, for the latency budget of a command
// that comes over iSCSI: the trace's records take these codes, which lie past
// the trace's own hops.
#pragma once

#include <cstdint>

#include "iscsi/target_options.h"

namespace ostrel::server::iscsi_front_end {

inline constexpr std::uint32_t first_session_hop_code = 64;

constexpr std::uint32_t trace_code(ostrel::iscsi::session_hop hop) {
    return first_session_hop_code + static_cast<std::uint32_t>(hop);
}

// For target_options::on_hop: the marker when the trace is on, else none.
using hop_marker = void (*)(ostrel::iscsi::session_hop) noexcept;
hop_marker session_hop_marker();

}  // namespace ostrel::server::iscsi_front_end
