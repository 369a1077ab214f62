// What ctl stats costs a command on the request path: finding the disk's
// counters and recording one command (with and without the two clock reads
// that time it), against a baseline of one relaxed increment of a shared
// counter, from 1, 4 and 16 threads on one disk (the contended case).
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>

#include "bench/common/rate_reporter.h"
#include "platform/kernel/storport.h"
#include "server/disk_stats/disk_stats_table.h"

namespace {

ostrel::server::disk_stats::disk_stats_table* table = nullptr;
std::atomic<std::uint64_t> shared_count{0};

void baseline_increment(benchmark::State& state) {
    for (auto _ : state) shared_count.fetch_add(1, std::memory_order_relaxed);
    state.SetItemsProcessed(state.iterations());
}

void record_command(benchmark::State& state) {
    for (auto _ : state) {
        ostrel::server::disk_stats::disk_counters* counters = table->counters(0, 0);
        counters->record(ostrel::server::disk_stats::record_of(SRB_STATUS_SUCCESS, 0, 4096, 0, std::chrono::microseconds(40)));
    }
    state.SetItemsProcessed(state.iterations());
}

void timed_record_command(benchmark::State& state) {
    for (auto _ : state) {
        ostrel::server::disk_stats::disk_counters* counters = table->counters(0, 0);
        const auto started = std::chrono::steady_clock::now();
        counters->record(ostrel::server::disk_stats::record_of(SRB_STATUS_SUCCESS, 0, 4096, 0,
                                                std::chrono::steady_clock::now() - started));
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(baseline_increment)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(record_command)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();
BENCHMARK(timed_record_command)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ostrel::server::disk_stats::disk_stats_table instance;
    // The disk looked up is in the last of several running adapters' slots.
    for (unsigned adapter = 7; adapter > 0; --adapter) instance.adapter_added(adapter);
    instance.adapter_added(0);
    table = &instance;
    ostrel::bench::rate_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\ncommands per second against the baseline of this run (one relaxed increment):\n");
    for (const char* threads : {"1", "4", "16"}) {
        const double base = reporter.rates["baseline_increment/real_time/threads:" + std::string(threads)];
        for (const char* name : {"record_command", "timed_record_command"}) {
            const double rate = reporter.rates[std::string(name) + "/real_time/threads:" + threads];
            if (base > 0 && rate > 0)
                std::printf("  %-22s threads %-3s %8.3f of the baseline (%.1f ns a command)\n", name, threads,
                            rate / base, 1e9 / rate);
        }
    }
    benchmark::Shutdown();
    table = nullptr;
    return 0;
}
