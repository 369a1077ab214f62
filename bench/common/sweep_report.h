// What a several-disk run prints and keeps: a line per configuration and
// repeat as it is measured, the medians of the repeats with each system's
// ratio to the baselines at the end, the CSV files, and (where gnuplot is
// installed) their pictures.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "bench/common/disks_together.h"
#include "bench/common/figures_csv.h"
#include "bench/common/median.h"

namespace ostrel::bench {

// The picture script; the build names it.
#ifndef OSTREL_PLOT_SCRIPT
#define OSTREL_PLOT_SCRIPT "bench/plot/plot-disks.sh"
#endif

inline std::optional<double> percentile_of(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return std::nullopt;
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(sorted.size())))];
}

class sweep_report {
public:
    sweep_report(std::string bench, const std::string& csv) : bench_(std::move(bench)), csv_(csv), files_(csv) {
        if (!csv.empty() && !files_.open()) std::printf("cannot write %s: no CSV\n", csv.c_str());
    }

    void add(const std::string& load, unsigned disks, const std::string& system, unsigned repeat,
             const together_figures& figures) {
        figure_row row{bench_, load, disks, system, repeat, figures.iops, figures.iops_disk_min,
                       figures.iops_disk_max, figures.cpu_us_per_cmd,
                       percentile_of(figures.latencies_us, 0.5), percentile_of(figures.latencies_us, 0.9),
                       percentile_of(figures.latencies_us, 0.99), percentile_of(figures.latencies_us, 0.999)};
        std::printf("  %-10s disks %2u  %-5s repeat %u: %9.0f IOPS (per disk %.0f-%.0f)  CPU %.1f us/command", load.c_str(),
                    disks, system.c_str(), repeat, row.iops, row.iops_disk_min, row.iops_disk_max, row.cpu_us_per_cmd);
        if (row.p50_us)
            std::printf("  latency p50 %.1f p90 %.1f p99 %.1f p99.9 %.1f us", *row.p50_us, *row.p90_us, *row.p99_us,
                        *row.p999_us);
        if (figures.failed) std::printf("  (commands failed)");
        std::printf("\n");
        std::fflush(stdout);
        files_.add(row, figures.latencies_us);
        if (!figures.failed) rows_[{load, disks, system}].push_back(row);
    }

    // The medians of the repeats, each system beside the baselines.
    void print_medians(const std::vector<std::string>& loads, const std::vector<unsigned>& disk_counts,
                       const std::vector<std::string>& systems, const std::vector<std::string>& baselines) const {
        std::printf("\n%s, medians of the repeats (ratios: the system's IOPS / the baseline's, same run)\n",
                    bench_.c_str());
        for (const std::string& load : loads)
            for (unsigned disks : disk_counts) {
                std::printf("  %-10s disks %2u", load.c_str(), disks);
                for (const std::string& system : systems) {
                    const auto found = rows_.find({load, disks, system});
                    if (found == rows_.end()) continue;
                    std::printf("  %s %.0f IOPS, %.1f us CPU", system.c_str(), median_iops(found->second),
                                median_cpu(found->second));
                    // A baseline is divided only by the systems listed before it.
                    const auto later = std::find(systems.begin(), systems.end(), system);
                    for (const std::string& baseline : baselines) {
                        const auto base = rows_.find({load, disks, baseline});
                        if (base == rows_.end() || std::find(later + 1, systems.end(), baseline) == systems.end())
                            continue;
                        std::printf(" (/%s %.3f)", baseline.c_str(),
                                    median_iops(found->second) / median_iops(base->second));
                    }
                    std::printf(";");
                }
                std::printf("\n");
            }
    }

    // Runs the picture script on the CSV, or says why not.
    void plot() const {
        if (csv_.empty()) return;
        if (std::system("command -v gnuplot >/dev/null 2>&1") != 0) {
            std::printf("\ngnuplot is not installed: no pictures (apt-get install gnuplot-nox, then %s %s)\n",
                        OSTREL_PLOT_SCRIPT, csv_.c_str());
            return;
        }
        const std::string command = std::string("'") + OSTREL_PLOT_SCRIPT + "' '" + csv_ + "'";
        std::printf("\n");
        std::fflush(stdout);
        if (std::system(command.c_str()) != 0) std::printf("the picture script failed\n");
    }

private:
    static double median_of_field(const std::vector<figure_row>& rows, double figure_row::*field) {
        std::vector<double> values;
        for (const figure_row& row : rows) values.push_back(row.*field);
        return median_of(values);
    }
    static double median_iops(const std::vector<figure_row>& rows) { return median_of_field(rows, &figure_row::iops); }
    static double median_cpu(const std::vector<figure_row>& rows) {
        return median_of_field(rows, &figure_row::cpu_us_per_cmd);
    }

    std::string bench_;
    std::string csv_;
    figure_files files_;
    std::map<std::tuple<std::string, unsigned, std::string>, std::vector<figure_row>> rows_;
};

}  // namespace ostrel::bench
