// The baseline of the several-disk runs: raw io_uring on one image file per
// disk, a thread and a ring each, all started together at the same depth.
#pragma once

#include <filesystem>
#include <vector>

#include "bench/common/disks_together.h"
#include "bench/common/process_cpu.h"
#include "bench/common/raw_io.h"

namespace ostrel::bench {

// Transfers issued between two looks at the clock.
inline constexpr std::uint64_t raw_chunk = 256;

inline together_figures raw_disks(const std::vector<std::filesystem::path>& images, direction kind, unsigned depth,
                                  load_clock::duration length) {
    const auto load = [&](unsigned disk, start_gate& gate, disk_result& result) {
        raw_ring ring(images[disk], kind, depth, {}, random_blocks_of(disk));
        if (ring.error() != nullptr) {
            result.failed = true;
            gate.give_up();
            return;
        }
        latency_percentiles latencies;
        run_until_deadline(gate, result, raw_chunk,
                           [&](std::uint64_t count) { return ring.run(count, &latencies) == 0; });
        result.latencies_us = std::move(latencies.microseconds());
    };
    return figures_of(run_together(static_cast<unsigned>(images.size()), length, load,
                                   [] { return cpu_microseconds(); }));
}

}  // namespace ostrel::bench
