// The baseline the I/O benchmarks compare against: random 4 KiB reads or
// writes straight to io_uring on an image file, with the flags kelvad's image
// store gets (O_DIRECT | O_DSYNC), at the benchmark's queue depth.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <new>
#include <vector>

#include "bench/common/latency_percentiles.h"

namespace bench_common {

inline constexpr std::uint32_t block = 4096;
inline constexpr std::uint32_t blocks_on_disk = 65536;

// A cheap generator of block numbers; every side of a comparison draws the
// same sequence.
struct random_blocks {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::uint32_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<std::uint32_t>(state % blocks_on_disk);
    }
};

enum class direction { read, write };

// What each transfer moves, and where: `blocks` of them at a random block,
// or one after the other through the image (wrapping at its end).
struct transfer_shape {
    std::uint32_t blocks = 1;
    bool sequential = false;
};

// Runs operations_per_iteration transfers per benchmark iteration, keeping
// state.range(0) of them in flight.
inline void raw_io(benchmark::State& state, const std::filesystem::path& image, direction kind,
                   std::uint64_t operations_per_iteration, transfer_shape shape = {}) {
    const auto depth = static_cast<unsigned>(state.range(0));
    const int fd = ::open(image.c_str(), O_RDWR | O_DIRECT | O_DSYNC | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("cannot open the image with O_DIRECT");
        return;
    }
    io_uring ring;
    if (io_uring_queue_init(depth, &ring, 0) != 0) {
        ::close(fd);
        state.SkipWithError("no io_uring");
        return;
    }
    const std::uint32_t size = shape.blocks * block;
    std::vector<void*> buffers(depth);
    for (void*& b : buffers) {
        b = ::operator new(size, std::align_val_t{block});
        std::memset(b, 0xA5, size);
    }
    random_blocks blocks;
    std::uint64_t next_sequential = 0;
    std::uint64_t failures = 0;
    // At depth 1, each transfer's latency (from its submission to its reaping).
    latency_percentiles latencies;
    latency_percentiles::clock::time_point submitted;
    auto submit = [&](unsigned slot) {
        if (depth == 1) submitted = latency_percentiles::clock::now();
        io_uring_sqe* sqe = io_uring_get_sqe(&ring);
        std::uint64_t first = 0;
        if (shape.sequential) {
            first = next_sequential;
            next_sequential = (next_sequential + shape.blocks) % (blocks_on_disk / shape.blocks * shape.blocks);
        } else {
            first = blocks.next() % (blocks_on_disk - shape.blocks + 1);
        }
        const off_t offset = static_cast<off_t>(first) * block;
        if (kind == direction::read)
            io_uring_prep_read(sqe, fd, buffers[slot], size, offset);
        else
            io_uring_prep_write(sqe, fd, buffers[slot], size, offset);
        io_uring_sqe_set_data64(sqe, slot);
    };
    for (auto _ : state) {
        std::uint64_t issued = 0, done = 0;
        for (unsigned slot = 0; slot < depth && issued < operations_per_iteration; ++slot, ++issued) submit(slot);
        io_uring_submit(&ring);
        while (done < operations_per_iteration) {
            io_uring_cqe* cqe;
            if (io_uring_wait_cqe(&ring, &cqe) != 0) continue;
            const auto slot = static_cast<unsigned>(io_uring_cqe_get_data64(cqe));
            if (depth == 1) latencies.add(latency_percentiles::clock::now() - submitted);
            if (cqe->res != static_cast<int>(size)) ++failures;
            io_uring_cqe_seen(&ring, cqe);
            ++done;
            if (issued < operations_per_iteration) {
                submit(slot);
                ++issued;
                io_uring_submit(&ring);
            }
        }
    }
    io_uring_queue_exit(&ring);
    for (void* b : buffers) ::operator delete(b, std::align_val_t{block});
    ::close(fd);
    latencies.report(state);
    if (failures) state.SkipWithError("I/O failed");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * operations_per_iteration));
}

}  // namespace bench_common
