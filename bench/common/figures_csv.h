// The figures of a several-disk run as CSV, for plotting and for comparing
// runs: one row per configuration and repeat, and beside it a second file
// with the depth-1 latency distributions (points of their CDFs).
#pragma once

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::bench {

struct figure_row {
    std::string bench;   // e2e, iscsi
    std::string load;    // read_qd32, write_qd32, read_qd1
    unsigned disks = 1;
    std::string system;  // ours, raw, tgtd
    unsigned repeat = 0;
    double iops = 0;                   // all disks together
    double iops_disk_min = 0, iops_disk_max = 0;
    double cpu_us_per_cmd = 0;         // every process of the system together
    std::optional<double> p50_us, p90_us, p99_us, p999_us;  // where latencies were measured
};

inline constexpr const char* figure_header =
    "bench,load,disks,system,repeat,iops,iops_disk_min,iops_disk_max,cpu_us_per_cmd,p50_us,p90_us,p99_us,p999_us";

inline std::string figure_line(const figure_row& row) {
    const auto number = [](double value) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", value);
        return std::string(text);
    };
    const auto maybe = [&](const std::optional<double>& value) { return value ? number(*value) : std::string(); };
    return row.bench + "," + row.load + "," + std::to_string(row.disks) + "," + row.system + "," +
           std::to_string(row.repeat) + "," + number(row.iops) + "," + number(row.iops_disk_min) + "," +
           number(row.iops_disk_max) + "," + number(row.cpu_us_per_cmd) + "," + maybe(row.p50_us) + "," +
           maybe(row.p90_us) + "," + maybe(row.p99_us) + "," + maybe(row.p999_us);
}

// The latency file beside FILE: its name with ".csv" (if it ends so)
// replaced by ".latency.csv".
inline std::string latency_file_of(const std::string& csv) {
    const std::string suffix = ".csv";
    const bool ends = csv.size() >= suffix.size() && csv.compare(csv.size() - suffix.size(), suffix.size(), suffix) == 0;
    return (ends ? csv.substr(0, csv.size() - suffix.size()) : csv) + ".latency.csv";
}

inline constexpr const char* latency_header = "bench,load,disks,system,repeat,fraction,latency_us";

struct cdf_point {
    double fraction;  // of commands at or below latency_us
    double latency_us;
};

// `points` evenly spaced fractions of a sorted, non-empty set, then the
// tail's 0.99, 0.995, 0.999 and the largest, so that a CDF of a few points
// still shows the tail.
inline std::vector<cdf_point> cdf_of(const std::vector<double>& sorted, unsigned points = 100) {
    std::vector<double> fractions;
    for (unsigned i = 1; i <= points; ++i) fractions.push_back(static_cast<double>(i) / points);
    for (double tail : {0.99, 0.995, 0.999}) fractions.push_back(tail);
    std::sort(fractions.begin(), fractions.end());
    fractions.erase(std::unique(fractions.begin(), fractions.end()), fractions.end());
    std::vector<cdf_point> cdf;
    for (double fraction : fractions) {
        // The smallest latency that at least this fraction of commands did not exceed.
        std::size_t count = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size()) + 0.5);
        count = std::clamp<std::size_t>(count, 1, sorted.size());
        cdf.push_back({fraction, sorted[count - 1]});
    }
    return cdf;
}

// Appends rows to FILE and its latency file, writing each header once.
class figure_files {
public:
    explicit figure_files(const std::string& csv) {
        if (csv.empty()) return;
        figures_ = std::fopen(csv.c_str(), "w");
        latencies_ = std::fopen(latency_file_of(csv).c_str(), "w");
        if (figures_) std::fprintf(figures_, "%s\n", figure_header);
        if (latencies_) std::fprintf(latencies_, "%s\n", latency_header);
    }
    ~figure_files() {
        if (figures_) std::fclose(figures_);
        if (latencies_) std::fclose(latencies_);
    }
    figure_files(const figure_files&) = delete;
    figure_files& operator=(const figure_files&) = delete;

    bool open() const { return figures_ != nullptr && latencies_ != nullptr; }

    // `sorted_latencies_us` may be empty (no latencies measured).
    void add(const figure_row& row, const std::vector<double>& sorted_latencies_us) {
        if (figures_) std::fprintf(figures_, "%s\n", figure_line(row).c_str()), std::fflush(figures_);
        if (!latencies_ || sorted_latencies_us.empty()) return;
        for (const cdf_point& point : cdf_of(sorted_latencies_us))
            std::fprintf(latencies_, "%s,%s,%u,%s,%u,%.4f,%.2f\n", row.bench.c_str(), row.load.c_str(), row.disks,
                         row.system.c_str(), row.repeat, point.fraction, point.latency_us);
        std::fflush(latencies_);
    }

private:
    std::FILE* figures_ = nullptr;
    std::FILE* latencies_ = nullptr;
};

}  // namespace ostrel::bench
