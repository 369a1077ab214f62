// A console reporter that keeps each run's rate, so a benchmark can print its
// ratios against the baseline of the same run after the table.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

namespace ostrel::bench {

class rate_reporter : public benchmark::ConsoleReporter {
public:
    rate_reporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

    // items_per_second by benchmark name, and every counter of each run.
    std::map<std::string, double> rates;
    std::map<std::string, std::map<std::string, double>> counters;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto it = run.counters.find("items_per_second");
            if (it != run.counters.end() && run.run_type == Run::RT_Iteration) rates[run.benchmark_name()] = it->second;
            if (run.run_type == Run::RT_Iteration)
                for (const auto& [name, counter] : run.counters) counters[run.benchmark_name()][name] = counter.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace ostrel::bench
