// The latency budget of one command at depth 1: the time stamps that the
// host and kelvad leave at each hop (platform/shared/hop_trace.h), cut
// into commands (from "submitted" to "caller woken"); each hop's share is
// the time from one mark of the command's chain to the next, given as its
// median, 90th and 99th percentile and mean over the commands: a mean far
// above the median is a tail, and the hop whose mean stands out carries it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/common/hop_recording.h"
#include "platform/shared/hop_trace.h"

namespace e2e_bench {

class hop_budget {
public:
    bool available() const { return recording_.available(); }
    void start() { recording_.start(); }

    // Stops tracing and prints the budget of what ran since start(): for
    // each command, the marks of `chain` found in that order between its
    // "submitted" and its "caller woken" (a hop not found, such as file I/O
    // for a command without data, is left out and its time goes to the next).
    void stop_and_print(const char* title, const std::vector<ostrel::hop_trace::hop>& chain) {
        const std::vector<ostrel::hop_trace::mark_record> marks = recording_.stop();

        // Every mark as it came, for a closer look: "hop nanoseconds" a line.
        if (const char* dump = std::getenv("OSTREL_HOP_DUMP"); dump != nullptr && *dump != 0) {
            if (std::FILE* out = std::fopen((std::string(dump) + "." + title).c_str(), "w")) {
                for (const auto& mark : marks)
                    std::fprintf(out, "%s %llu\n", ostrel::hop_trace::hop_names[mark.which],
                                 static_cast<unsigned long long>(mark.nanoseconds));
                std::fclose(out);
            }
        }

        std::vector<std::vector<double>> hops(chain.size());  // microseconds into each hop, per command
        std::vector<double> totals;
        const auto is = [](const ostrel::hop_trace::mark_record& mark, ostrel::hop_trace::hop which) {
            return mark.which == static_cast<std::uint32_t>(which);
        };
        std::size_t begin = 0;
        for (;;) {
            while (begin < marks.size() && !is(marks[begin], ostrel::hop_trace::hop::submitted)) ++begin;
            std::size_t end = begin + 1;
            while (end < marks.size() && !is(marks[end], ostrel::hop_trace::hop::caller_woken) &&
                   !is(marks[end], ostrel::hop_trace::hop::submitted))
                ++end;
            if (end >= marks.size()) break;
            if (is(marks[end], ostrel::hop_trace::hop::caller_woken)) {
                totals.push_back((marks[end].nanoseconds - marks[begin].nanoseconds) / 1e3);
                std::size_t at = begin;
                for (std::size_t step = 1; step < chain.size(); ++step) {
                    std::size_t found = at + 1;
                    while (found <= end && !is(marks[found], chain[step])) ++found;
                    if (found > end) continue;
                    hops[step].push_back((marks[found].nanoseconds - marks[at].nanoseconds) / 1e3);
                    at = found;
                }
            }
            begin = end;
        }
        if (totals.empty()) {
            std::printf("\n%s: no complete command traced\n", title);
            return;
        }
        std::printf("\nlatency budget, %s, depth 1 (%zu commands; each hop's median, 90th and 99th percentile "
                    "and mean, us)\n",
                    title, totals.size());
        double sum = 0;
        for (std::size_t step = 1; step < chain.size(); ++step) {
            if (hops[step].empty()) continue;
            const ostrel::bench::spread hop = ostrel::bench::spread_of(hops[step]);
            sum += hop.median;
            std::printf("  %-18s -> %-18s %8.1f %8.1f %8.1f %8.1f",
                        ostrel::hop_trace::hop_names[static_cast<std::size_t>(chain[step - 1])],
                        ostrel::hop_trace::hop_names[static_cast<std::size_t>(chain[step])], hop.median, hop.p90, hop.p99,
                        hop.mean);
            if (hops[step].size() != totals.size()) std::printf("  (in %zu of them)", hops[step].size());
            std::printf("\n");
        }
        const ostrel::bench::spread whole = ostrel::bench::spread_of(totals);
        std::printf("  %-40s %8.1f %8.1f %8.1f %8.1f  (sum of the medians above: %.1f us; max %.1f us)\n",
                    "submitted -> caller woken", whole.median, whole.p90, whole.p99, whole.mean, sum, whole.max);
    }

private:
    // Made before the host and kelvad exist, so that both mark into it.
    ostrel::bench::hop_recording recording_{"ostrel-hops"};
};

}  // namespace e2e_bench
