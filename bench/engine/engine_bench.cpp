// 4 KiB random reads and writes through vdisk::execute, next to the same I/O
// issued straight to io_uring on the same file with the same flags, and the
// rate of TEST UNIT READY through the engine. Prints engine/raw ratios.
//
// The image lives in $KELVAD_BENCH_DIR (default: the current directory),
// which should be on a real disk, not tmpfs.
#include <benchmark/benchmark.h>

#include "bench/common/rate_reporter.h"
#include "bench/common/raw_io.h"

#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/vdisk.h"

namespace {

constexpr std::uint32_t block = vdisk::block_size;
constexpr std::uint64_t operations_per_iteration = 4096;

enum class load { read, write, test_unit_ready };

std::filesystem::path image_path() {
    const char* dir = std::getenv("KELVAD_BENCH_DIR");
    return std::filesystem::path(dir && *dir ? dir : ".") / "kelvad-bench.img";
}

// A cheap generator of block numbers, the same sequence for engine and raw.
using ostrel::bench::random_blocks;

// Fills every block once, so reads hit allocated blocks rather than holes.
void prepare_image() {
    static bool prepared = false;
    if (prepared) return;
    const int fd = ::open(image_path().c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + image_path().string());
    std::vector<char> chunk(1 << 20, 0x5A);
    for (std::uint64_t at = 0; at < vdisk::image_size; at += chunk.size())
        if (::pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(chunk.size()))
            throw std::runtime_error("cannot fill the image");
    ::fsync(fd);
    ::close(fd);
    prepared = true;
}

// An in-process request source that keeps `depth` commands in flight.
class load_adapter : public scsi_adapter {
public:
    load_adapter(load kind, unsigned depth) : kind(kind), depth(depth), write_data(block, 0xA5) {}

    void start(std::uint64_t operations) {
        total = operations;
        issued = 0;
    }
    std::uint64_t failures = 0;

    void fetch(std::uint64_t& tag, std::uint64_t&, byte_vector& cdb, data_buffer& data_out) override {
        for (;;) {
            if (issued < total && in_flight < depth) break;
            if (issued == total && in_flight == 0) throw win::windows_error(ERROR_DEVICE_NOT_CONNECTED);
            SleepEx(INFINITE, TRUE);  // completion routines run here
        }
        tag = ++issued;
        ++in_flight;
        if (kind == load::test_unit_ready) {
            cdb.assign(6, 0);
            return;
        }
        const std::uint32_t lba = blocks.next();
        cdb = {static_cast<std::uint8_t>(kind == load::read ? 0x28 : 0x2A), 0, static_cast<std::uint8_t>(lba >> 24),
               static_cast<std::uint8_t>(lba >> 16), static_cast<std::uint8_t>(lba >> 8),
               static_cast<std::uint8_t>(lba), 0, 0, 1, 0};
        if (kind == load::write) data_out = write_data;  // as the driver client copies it in
    }

    void complete(std::uint64_t, const data_buffer&, const data_buffer&, const byte_vector& sense) override {
        --in_flight;
        if (!sense.empty()) ++failures;
    }

private:
    load kind;
    unsigned depth;
    data_buffer write_data;
    random_blocks blocks;
    std::uint64_t total = 0, issued = 0;
    unsigned in_flight = 0;
};

void engine_io(benchmark::State& state, load kind) {
    const auto depth = static_cast<unsigned>(state.range(0));
    prepare_image();
    load_adapter adapter(kind, depth);
    vdisk disk(adapter);
    disk.open(image_path().wstring());
    for (auto _ : state) {
        adapter.start(operations_per_iteration);
        disk.run();
    }
    disk.close();
    if (adapter.failures) state.SkipWithError("commands failed");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * operations_per_iteration));
}

// The same random 4 KiB I/O with O_DIRECT | O_DSYNC, straight to io_uring.
void raw_io(benchmark::State& state, load kind) {
    prepare_image();
    ostrel::bench::raw_io(state, image_path(),
                         kind == load::read ? ostrel::bench::direction::read : ostrel::bench::direction::write,
                         operations_per_iteration);
}

BENCHMARK_CAPTURE(engine_io, read, load::read)->Arg(1)->Arg(32)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(raw_io, read, load::read)->Arg(1)->Arg(32)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(engine_io, write, load::write)->Arg(1)->Arg(32)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(raw_io, write, load::write)->Arg(1)->Arg(32)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(engine_io, test_unit_ready, load::test_unit_ready)->Arg(1)->UseRealTime();

using ostrel::bench::rate_reporter;

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    rate_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nengine/raw IOPS ratio (same run, same file, O_DIRECT|O_DSYNC):\n");
    for (const char* kind : {"read", "write"}) {
        for (const char* depth : {"1", "32"}) {
            const std::string suffix = std::string("/") + depth + "/min_time:2.000/real_time";
            const auto engine = reporter.rates.find(std::string("engine_io/") + kind + suffix);
            const auto raw = reporter.rates.find(std::string("raw_io/") + kind + suffix);
            if (engine == reporter.rates.end() || raw == reporter.rates.end() || raw->second == 0) continue;
            std::printf("  %-5s depth %-2s  %8.0f / %8.0f IOPS = %.3f\n", kind, depth, engine->second, raw->second,
                        engine->second / raw->second);
        }
    }
    std::error_code ignored;
    std::filesystem::remove(image_path(), ignored);
    benchmark::Shutdown();
    return 0;
}
