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

namespace ostrel::bench {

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

// The generator of disk `disk` of a several-disk run: each disk its own
// sequence, the same for every system compared.
inline random_blocks random_blocks_of(unsigned disk) {
    return {0x9E3779B97F4A7C15ull ^ (0xD1B54A32D192ED03ull * (disk + 1))};
}

enum class direction { read, write };

// What each transfer moves, and where: `blocks` of them at a random block,
// or one after the other through the image (wrapping at its end).
struct transfer_shape {
    std::uint32_t blocks = 1;
    bool sequential = false;
};

// One io_uring on one image file (O_DIRECT | O_DSYNC), `depth` transfers of
// `shape` in flight; each run() issues its count and reaps them all.
class raw_ring {
public:
    raw_ring(const std::filesystem::path& image, direction kind, unsigned depth, transfer_shape shape = {},
             random_blocks blocks = {})
        : kind_(kind), depth_(depth), shape_(shape), size_(shape.blocks * block), blocks_(blocks) {
        fd_ = ::open(image.c_str(), O_RDWR | O_DIRECT | O_DSYNC | O_CLOEXEC);
        if (fd_ < 0) {
            error_ = "cannot open the image with O_DIRECT";
            return;
        }
        if (io_uring_queue_init(depth_, &ring_, 0) != 0) {
            error_ = "no io_uring";
            return;
        }
        ring_ready_ = true;
        buffers_.resize(depth_);
        for (void*& b : buffers_) {
            b = ::operator new(size_, std::align_val_t{block});
            std::memset(b, 0xA5, size_);
        }
    }
    ~raw_ring() {
        if (ring_ready_) io_uring_queue_exit(&ring_);
        for (void* b : buffers_) ::operator delete(b, std::align_val_t{block});
        if (fd_ >= 0) ::close(fd_);
    }
    raw_ring(const raw_ring&) = delete;
    raw_ring& operator=(const raw_ring&) = delete;

    // Null when the ring is ready, else why not.
    const char* error() const { return error_; }

    // Runs `operations` transfers; at depth 1 adds each one's latency (from
    // its submission to its reaping) to `latencies`. Returns how many failed.
    std::uint64_t run(std::uint64_t operations, latency_percentiles* latencies = nullptr) {
        std::uint64_t issued = 0, done = 0, failures = 0;
        latency_percentiles::clock::time_point submitted;
        auto submit = [&](unsigned slot) {
            if (depth_ == 1) submitted = latency_percentiles::clock::now();
            io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
            std::uint64_t first = 0;
            if (shape_.sequential) {
                first = next_sequential_;
                next_sequential_ =
                    (next_sequential_ + shape_.blocks) % (blocks_on_disk / shape_.blocks * shape_.blocks);
            } else {
                first = blocks_.next() % (blocks_on_disk - shape_.blocks + 1);
            }
            const off_t offset = static_cast<off_t>(first) * block;
            if (kind_ == direction::read)
                io_uring_prep_read(sqe, fd_, buffers_[slot], size_, offset);
            else
                io_uring_prep_write(sqe, fd_, buffers_[slot], size_, offset);
            io_uring_sqe_set_data64(sqe, slot);
        };
        for (unsigned slot = 0; slot < depth_ && issued < operations; ++slot, ++issued) submit(slot);
        io_uring_submit(&ring_);
        while (done < operations) {
            io_uring_cqe* cqe;
            if (io_uring_wait_cqe(&ring_, &cqe) != 0) continue;
            const auto slot = static_cast<unsigned>(io_uring_cqe_get_data64(cqe));
            if (depth_ == 1 && latencies != nullptr) latencies->add(latency_percentiles::clock::now() - submitted);
            if (cqe->res != static_cast<int>(size_)) ++failures;
            io_uring_cqe_seen(&ring_, cqe);
            ++done;
            if (issued < operations) {
                submit(slot);
                ++issued;
                io_uring_submit(&ring_);
            }
        }
        return failures;
    }

private:
    direction kind_;
    unsigned depth_;
    transfer_shape shape_;
    std::uint32_t size_;
    random_blocks blocks_;
    std::uint64_t next_sequential_ = 0;
    int fd_ = -1;
    io_uring ring_{};
    bool ring_ready_ = false;
    std::vector<void*> buffers_;
    const char* error_ = nullptr;
};

// Runs operations_per_iteration transfers per benchmark iteration, keeping
// state.range(0) of them in flight.
inline void raw_io(benchmark::State& state, const std::filesystem::path& image, direction kind,
                   std::uint64_t operations_per_iteration, transfer_shape shape = {}) {
    raw_ring ring(image, kind, static_cast<unsigned>(state.range(0)), shape);
    if (ring.error() != nullptr) {
        state.SkipWithError(ring.error());
        return;
    }
    std::uint64_t failures = 0;
    latency_percentiles latencies;
    for (auto _ : state) failures += ring.run(operations_per_iteration, &latencies);
    latencies.report(state);
    if (failures) state.SkipWithError("I/O failed");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * operations_per_iteration));
}

}  // namespace ostrel::bench
