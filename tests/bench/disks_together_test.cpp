#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bench/common/disks_together.h"

namespace {

using ostrel::bench::disk_result;
using ostrel::bench::start_gate;

TEST(DisksTogether, NoLoadStartsBeforeEveryLoadIsSetUp) {
    constexpr unsigned disks = 4;
    std::atomic<unsigned> set_up{0}, waiting{0};
    std::vector<unsigned> seen_at_start(disks, 0);
    const auto load = [&](unsigned disk, start_gate& gate, disk_result& result) {
        // The last disk finishes its set-up only once all the others wait
        // at the gate: a gate that let them through would show fewer.
        if (disk == disks - 1)
            while (waiting.load() < disks - 1) std::this_thread::yield();
        set_up.fetch_add(1);
        if (disk != disks - 1) waiting.fetch_add(1);
        gate.start();
        seen_at_start[disk] = set_up.load();
        result.commands = disk + 1;
        result.seconds = 1;
    };
    const auto run = ostrel::bench::run_together(disks, std::chrono::milliseconds(1), load, [] { return 0.0; });
    ASSERT_EQ(run.disks.size(), disks);
    for (unsigned disk = 0; disk < disks; ++disk) {
        EXPECT_EQ(seen_at_start[disk], disks) << "disk " << disk;
        EXPECT_EQ(run.disks[disk].commands, disk + 1);
    }
}

TEST(DisksTogether, CpuIsReadAroundTheTimedPartAndAGiveUpHoldsNobody) {
    // CPU readings: 100 before the start, 350 once every load has finished.
    std::atomic<int> readings{0};
    std::atomic<bool> torn_down_before_reading{false};
    std::atomic<bool> finished{false};
    const auto load = [&](unsigned disk, start_gate& gate, disk_result& result) {
        if (disk == 1) {
            result.failed = true;
            gate.give_up();
            return;
        }
        ostrel::bench::run_until_deadline(gate, result, 10, [](std::uint64_t) { return true; });
        finished = true;
        // What follows finished() (a logout) is not charged to the run: the
        // second reading comes while this load still waits here (given 10 s).
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (readings.load() < 2 && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        if (readings.load() != 2) torn_down_before_reading = true;
    };
    const auto run = ostrel::bench::run_together(2, std::chrono::milliseconds(5), load, [&] {
        return readings.fetch_add(1) == 0 ? 100.0 : 350.0;
    });
    EXPECT_TRUE(finished);
    EXPECT_FALSE(torn_down_before_reading);
    EXPECT_DOUBLE_EQ(run.cpu_us, 250);
    EXPECT_TRUE(run.disks[1].failed);
    EXPECT_GT(run.disks[0].commands, 0u);
    EXPECT_EQ(run.disks[0].commands % 10, 0u);  // whole chunks
    EXPECT_GE(run.disks[0].seconds, 0.005);     // ran to the deadline
}

TEST(DisksTogether, FiguresAddTheDisksUpOverTheLongestTime) {
    ostrel::bench::together_result run;
    run.disks = {{100, 1.0, false, {5, 1}}, {300, 2.0, false, {3}}};
    run.cpu_us = 800;
    const ostrel::bench::together_figures figures = ostrel::bench::figures_of(std::move(run));
    EXPECT_EQ(figures.commands, 400u);
    EXPECT_DOUBLE_EQ(figures.iops, 200);
    EXPECT_DOUBLE_EQ(figures.iops_disk_min, 100);
    EXPECT_DOUBLE_EQ(figures.iops_disk_max, 150);
    EXPECT_DOUBLE_EQ(figures.cpu_us_per_cmd, 2);
    EXPECT_FALSE(figures.failed);
    EXPECT_EQ(figures.latencies_us, (std::vector<double>{1, 3, 5}));
}

TEST(DisksTogether, ADiskThatFailedOrDidNothingMarksTheRun) {
    const struct {
        const char* name;
        disk_result second;
    } cases[] = {{"failed", {50, 1.0, true, {}}}, {"no commands", {0, 1.0, false, {}}}};
    for (const auto& each : cases) {
        ostrel::bench::together_result run;
        run.disks = {{100, 1.0, false, {}}, each.second};
        EXPECT_TRUE(ostrel::bench::figures_of(std::move(run)).failed) << each.name;
    }
}

}  // namespace
