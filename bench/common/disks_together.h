// One load per disk, each on a thread of its own, all let go at the same
// moment and stopped at the same deadline: the several-disk runs' common
// loop, whatever issues the commands (the host's API, libiscsi, io_uring).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <latch>
#include <thread>
#include <vector>

namespace ostrel::bench {

using load_clock = std::chrono::steady_clock;

// What one disk's load did in its timed window.
struct disk_result {
    std::uint64_t commands = 0;  // completed
    double seconds = 0;          // from the start to its last completion
    bool failed = false;         // a command failed, or the load could not start
    std::vector<double> latencies_us;  // single commands' latencies, where measured
};

// Handed to each load: it calls start() once it is set up (connected, its
// buffers made), which returns when every load is, and finished() when its
// timed part is over (before it tears down).
class start_gate {
public:
    start_gate(std::latch& ready, std::latch& go, std::latch& done, const load_clock::time_point& start,
               const load_clock::duration& length)
        : ready_(ready), go_(go), done_(done), start_(start), length_(length) {}
    // The deadline of the timed window.
    load_clock::time_point start() {
        ready_.count_down();
        go_.wait();
        return start_ + length_;
    }
    load_clock::time_point started_at() const { return start_; }
    void finished() {
        if (!finished_) done_.count_down();
        finished_ = true;
    }
    // A load that could not set itself up still passes the gate, so that
    // the others are not held.
    void give_up() {
        start();
        finished();
    }

private:
    std::latch& ready_;
    std::latch& go_;
    std::latch& done_;
    const load_clock::time_point& start_;
    const load_clock::duration& length_;
    bool finished_ = false;
};

// A disk's timed window: from the start, `run(chunk)` (which issues that
// many commands and returns false when any failed) again and again until
// the deadline has passed.
inline void run_until_deadline(start_gate& gate, disk_result& result, std::uint64_t chunk,
                               const std::function<bool(std::uint64_t)>& run) {
    const load_clock::time_point deadline = gate.start();
    while (load_clock::now() < deadline) {
        if (!run(chunk)) result.failed = true;
        result.commands += chunk;
    }
    result.seconds = std::chrono::duration<double>(load_clock::now() - gate.started_at()).count();
    gate.finished();
}

struct together_result {
    std::vector<disk_result> disks;
    double cpu_us = 0;  // what cpu_now() grew by over the timed window
};

// Runs load(disk, gate, result) for each of `disks` disks on its own thread
// for `length`; `cpu_now` reads the CPU time of the system under test (every
// process of it), before the start and once every load has finished.
inline together_result run_together(unsigned disks, load_clock::duration length,
                                    const std::function<void(unsigned, start_gate&, disk_result&)>& load,
                                    const std::function<double()>& cpu_now) {
    together_result result;
    result.disks.resize(disks);
    std::latch ready(disks), go(1), done(disks);
    load_clock::time_point start;
    std::vector<std::thread> threads;
    for (unsigned disk = 0; disk < disks; ++disk)
        threads.emplace_back([&, disk] {
            start_gate gate(ready, go, done, start, length);
            load(disk, gate, result.disks[disk]);
            gate.finished();
        });
    ready.wait();
    const double cpu_before = cpu_now();
    start = load_clock::now();
    go.count_down();
    done.wait();
    result.cpu_us = cpu_now() - cpu_before;
    for (std::thread& thread : threads) thread.join();
    return result;
}

// The figures of one run of all disks together.
struct together_figures {
    std::uint64_t commands = 0;
    double iops = 0;  // all commands over the longest disk's time
    double iops_disk_min = 0, iops_disk_max = 0;
    double cpu_us_per_cmd = 0;
    bool failed = false;
    std::vector<double> latencies_us;  // every disk's, sorted
};

inline together_figures figures_of(together_result&& run) {
    together_figures figures;
    double longest = 0;
    figures.iops_disk_min = run.disks.empty() ? 0 : 1e300;
    for (disk_result& disk : run.disks) {
        figures.commands += disk.commands;
        figures.failed = figures.failed || disk.failed || disk.commands == 0;
        longest = std::max(longest, disk.seconds);
        const double rate = disk.seconds > 0 ? static_cast<double>(disk.commands) / disk.seconds : 0;
        figures.iops_disk_min = std::min(figures.iops_disk_min, rate);
        figures.iops_disk_max = std::max(figures.iops_disk_max, rate);
        figures.latencies_us.insert(figures.latencies_us.end(), disk.latencies_us.begin(), disk.latencies_us.end());
    }
    if (longest > 0) figures.iops = static_cast<double>(figures.commands) / longest;
    if (figures.commands > 0) figures.cpu_us_per_cmd = run.cpu_us / static_cast<double>(figures.commands);
    std::sort(figures.latencies_us.begin(), figures.latencies_us.end());
    return figures;
}

}  // namespace ostrel::bench
