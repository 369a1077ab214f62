// The latency budget of one iSCSI command at depth 1 on the real path: the
// time stamps that the initiator (this process), the host's iSCSI session,
// the port and kelvad leave at each hop (platform/shared/hop_trace.h), cut into
// commands from the initiator's start of one to its completion; each hop's
// share is the median over the commands of the time from one mark of the
// chain to the next found after it.
#pragma once

#include <cstdio>
#include <vector>

#include "bench/common/hop_recording.h"
#include "platform/shared/hop_trace.h"
#include "server/iscsi_front_end/session_hop_trace.h"

namespace ostrel::bench::iscsi_hops {

// The initiator's own marks, past the session's.
inline constexpr std::uint32_t initiator_started = ostrel::server::iscsi_front_end::first_session_hop_code + 16;
inline constexpr std::uint32_t initiator_completed = initiator_started + 1;

struct chain_hop {
    std::uint32_t code;
    const char* name;
    // A hop that a command may go without (a wake-up of a thread that did
    // not sleep): its mark counts only before the next hop's, since one
    // after it is the same thread woken at a later stage.
    bool optional = false;
};

inline chain_hop port_hop(ostrel::hop_trace::hop which, bool optional = false) {
    return {static_cast<std::uint32_t>(which), ostrel::hop_trace::hop_names[static_cast<std::size_t>(which)], optional};
}
inline chain_hop session_hop(ostrel::iscsi::session_hop which, const char* name, bool optional = false) {
    return {ostrel::server::iscsi_front_end::trace_code(which), name, optional};
}

class hop_budget {
public:
    bool available() const { return recording_.available(); }
    void start() { recording_.start(); }

    // Stops tracing and prints the budget of what ran since start(); a hop
    // of the chain not found in a command is left out of it and its time
    // goes to the next.
    void stop_and_print(const char* title, const std::vector<chain_hop>& chain) {
        const std::vector<ostrel::hop_trace::mark_record> marks = recording_.stop();
        std::vector<std::vector<double>> hops(chain.size());  // microseconds into each hop, per command
        std::vector<double> totals;
        std::size_t begin = 0;
        for (;;) {
            while (begin < marks.size() && marks[begin].which != initiator_started) ++begin;
            std::size_t end = begin + 1;
            while (end < marks.size() && marks[end].which != initiator_completed &&
                   marks[end].which != initiator_started)
                ++end;
            if (end >= marks.size()) break;
            if (marks[end].which == initiator_completed) {
                totals.push_back(static_cast<double>(marks[end].nanoseconds - marks[begin].nanoseconds) / 1e3);
                std::size_t at = begin;
                const auto first_after = [&](std::size_t from, std::uint32_t code) {
                    std::size_t found = from + 1;
                    while (found <= end && marks[found].which != code) ++found;
                    return found;
                };
                for (std::size_t step = 1; step < chain.size(); ++step) {
                    const std::size_t found = first_after(at, chain[step].code);
                    if (found > end) continue;
                    if (chain[step].optional && step + 1 < chain.size() &&
                        first_after(at, chain[step + 1].code) < found)
                        continue;
                    hops[step].push_back(static_cast<double>(marks[found].nanoseconds - marks[at].nanoseconds) / 1e3);
                    at = found;
                }
            }
            begin = end;
        }
        if (totals.empty()) {
            std::printf("\n%s: no complete command traced\n", title);
            return;
        }
        std::printf("\nlatency budget, %s, depth 1 (%zu commands; median of each hop)\n", title, totals.size());
        double sum = 0;
        for (std::size_t step = 1; step < chain.size(); ++step) {
            if (hops[step].empty()) continue;
            const double median = median_of(hops[step]);
            sum += median;
            std::printf("  %-22s -> %-22s %8.1f us", chain[step - 1].name, chain[step].name, median);
            if (hops[step].size() != totals.size()) std::printf("  (in %zu of them)", hops[step].size());
            std::printf("\n");
        }
        std::printf("  %-48s %8.1f us  (sum of the medians above: %.1f us)\n", "initiator start -> completion",
                    median_of(totals), sum);
    }

private:
    static double median_of(std::vector<double>& values) { return ostrel::bench::spread_of(values).median; }

    // Made before the host and kelvad exist, so that both mark into it.
    ostrel::bench::hop_recording recording_{"ostrel-iscsi-hops"};
};

}  // namespace ostrel::bench::iscsi_hops
