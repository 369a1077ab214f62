// The latency budget of one iSCSI command at depth 1 on the real path: the
// time stamps that the initiator (this process), the host's iSCSI session,
// the port and kelvad leave at each hop (platform/hop_trace.h), cut into
// commands from the initiator's start of one to its completion; each hop's
// share is the median over the commands of the time from one mark of the
// chain to the next found after it.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/hop_trace.h"
#include "server/iscsi_port/session_hop_trace.h"

namespace iscsi_bench {

// The initiator's own marks, past the session's.
inline constexpr std::uint32_t initiator_started = ostrel_host::iscsi_port::first_session_hop_code + 16;
inline constexpr std::uint32_t initiator_completed = initiator_started + 1;

struct chain_hop {
    std::uint32_t code;
    const char* name;
    // A hop that a command may go without (a wake-up of a thread that did
    // not sleep): its mark counts only before the next hop's, since one
    // after it is the same thread woken at a later stage.
    bool optional = false;
};

inline chain_hop port_hop(hop_trace::hop which, bool optional = false) {
    return {static_cast<std::uint32_t>(which), hop_trace::hop_names[static_cast<std::size_t>(which)], optional};
}
inline chain_hop session_hop(ostrel::iscsi::session_hop which, const char* name, bool optional = false) {
    return {ostrel_host::iscsi_port::trace_code(which), name, optional};
}

// A mark of the initiator's, when the trace is armed.
inline void mark_initiator(std::uint32_t code) noexcept {
    hop_trace::trace_file* file = hop_trace::mapped();
    if (file == nullptr || file->armed.load(std::memory_order_relaxed) == 0) return;
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const std::uint64_t slot = file->next.fetch_add(1, std::memory_order_relaxed);
    if (slot >= hop_trace::capacity) return;
    file->marks[slot] = {
        static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec), code, 0};
}

class hop_budget {
public:
    // Creates the trace file and names it in the environment, for the
    // processes started after; call before any of them marks a hop.
    hop_budget() {
        char path[] = "/dev/shm/ostrel-iscsi-hops.XXXXXX";
        const int fd = ::mkstemp(path);
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(hop_trace::file_size)) != 0)
            throw std::runtime_error("cannot create the hop trace");
        ::close(fd);
        path_ = path;
        ::setenv(hop_trace::variable, path, 1);
    }
    ~hop_budget() { ::unlink(path_.c_str()); }
    hop_budget(const hop_budget&) = delete;
    hop_budget& operator=(const hop_budget&) = delete;

    bool available() const { return hop_trace::mapped() != nullptr; }

    void start() {
        hop_trace::trace_file* file = hop_trace::mapped();
        file->next.store(0);
        file->armed.store(1);
    }

    // Stops tracing and prints the budget of what ran since start(); a hop
    // of the chain not found in a command is left out of it and its time
    // goes to the next.
    void stop_and_print(const char* title, const std::vector<chain_hop>& chain) {
        hop_trace::trace_file* file = hop_trace::mapped();
        file->armed.store(0);
        ::usleep(10'000);  // marks under way land
        const std::uint64_t taken = std::min<std::uint64_t>(file->next.load(), hop_trace::capacity);
        std::vector<hop_trace::mark_record> marks(file->marks, file->marks + taken);
        std::sort(marks.begin(), marks.end(),
                  [](const auto& a, const auto& b) { return a.nanoseconds < b.nanoseconds; });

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
    static double median_of(std::vector<double>& values) {
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2),
                         values.end());
        return values[values.size() / 2];
    }

    std::string path_;
};

}  // namespace iscsi_bench
