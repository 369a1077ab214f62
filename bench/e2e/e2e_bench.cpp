// 4 KiB random and 1 MiB sequential reads and writes through the whole path
// -- the host's in-process API, the driver, the device transport, kelvad in
// its own process and its image file -- next to the same I/O straight to
// io_uring on an image of the same file system, with the same flags
// (O_DIRECT|O_DSYNC). Prints the whole-path/raw IOPS ratios, the latency the
// path adds at depth 1, the CPU time per command (both processes for the
// path), the latency budget of one command hop by hop, and what both
// processes use while idle.
//
// The images live in $KELVAD_BENCH_DIR (default: the current directory),
// which should be on a real disk, not tmpfs.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <liburing.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/image_file.h"
#include "bench/common/latency_percentiles.h"
#include "bench/common/process_cpu.h"
#include "bench/common/rate_reporter.h"
#include "bench/common/raw_disks.h"
#include "bench/common/sweep_options.h"
#include "bench/common/sweep_report.h"
#include "bench/common/raw_io.h"
#include "bench/e2e/hop_budget.h"
#include "platform/shared/hop_trace.h"
#include "server/host_service.h"
#include "platform/port/signal_counter.h"

extern char** environ;

namespace {

using ostrel::bench::block;
using ostrel::bench::blocks_on_disk;
constexpr std::uint64_t image_size = std::uint64_t{block} * blocks_on_disk;
constexpr std::uint64_t operations_per_iteration = 2048;
constexpr std::uint64_t large_operations_per_iteration = 256;
constexpr std::uint32_t large_blocks = 256;  // 1 MiB
constexpr std::uint8_t read10 = 0x28, write10 = 0x2A;

enum class load { read, write, test_unit_ready };

std::filesystem::path bench_dir() {
    const char* dir = std::getenv("KELVAD_BENCH_DIR");
    return std::filesystem::path(dir && *dir ? dir : ".");
}

// A cheap generator of block numbers; path and raw draw the same sequence.
using ostrel::bench::random_blocks;

void fill_image(const std::filesystem::path& path) { ostrel::bench::fill_image(path, image_size); }

std::vector<std::uint8_t> transfer_cdb(load kind, std::uint32_t lba, std::uint32_t blocks) {
    if (kind == load::test_unit_ready) return std::vector<std::uint8_t>(6, 0);
    return {kind == load::read ? read10 : write10, 0, static_cast<std::uint8_t>(lba >> 24),
            static_cast<std::uint8_t>(lba >> 16), static_cast<std::uint8_t>(lba >> 8), static_cast<std::uint8_t>(lba),
            0, static_cast<std::uint8_t>(blocks >> 8), static_cast<std::uint8_t>(blocks), 0};
}

// Where the next transfer of `shape` starts, as raw_io picks it.
struct block_picker {
    ostrel::bench::transfer_shape shape;
    random_blocks random;
    std::uint64_t next_sequential = 0;
    std::uint32_t next() {
        if (!shape.sequential) return static_cast<std::uint32_t>(random.next() % (blocks_on_disk - shape.blocks + 1));
        const auto first = static_cast<std::uint32_t>(next_sequential);
        next_sequential = (next_sequential + shape.blocks) % (blocks_on_disk / shape.blocks * shape.blocks);
        return first;
    }
};

// The host in this process and kelvads in their own, each serving a target
// from an image on the bench's file system. Set up once, with one disk, for
// every path benchmark; a several-disk run asks for as many as it needs.
class whole_path {
public:
    static whole_path& get() {
        static whole_path instance;
        return instance;
    }

    ostrel::port::port_host& port() { return service_->port(); }
    bool ready() const { return ready_; }
    pid_t kelvad() const { return kelvads_.empty() ? -1 : kelvads_[0].pid; }
    std::vector<pid_t> kelvads() const {
        std::vector<pid_t> pids;
        for (const served& each : kelvads_) pids.push_back(each.pid);
        return pids;
    }
    // Where each disk is, as its arrival on the bus gave it.
    const std::vector<ostrel::port::scsi_address>& disks() const { return disks_; }

    // Stops the kelvads there are and starts `count` new ones, each on an
    // image of its own (made and filled the first time); ready() says
    // whether every disk came up.
    void serve(unsigned count) {
        stop_kelvads();
        std::vector<ostrel::port::scsi_address> arrived;
        std::mutex lock;
        ostrel::port::signal_counter arrivals;
        const int observer = service_->port().add_disk_observer([&](const ostrel::port::disk_event& event) {
            if (!event.arrived) return;
            {
                std::lock_guard hold(lock);
                arrived.push_back(event.disk.address);
            }
            arrivals.bump();
        });
        for (unsigned disk = 0; disk < count; ++disk) {
            const std::filesystem::path image = dir_ / ("kelvad-" + std::to_string(disk) + ".img");
            if (!std::filesystem::exists(image)) fill_image(image);
            kelvads_.push_back(start_kelvad(image.string()));
        }
        // Serving once every disk has been found on the bus.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        ready_ = true;
        for (std::uint32_t seen = 0; seen < count; ++seen)
            if (!arrivals.wait_past(seen, deadline)) {
                ready_ = false;
                break;
            }
        service_->port().remove_disk_observer(observer);
        std::lock_guard hold(lock);
        disks_ = arrived;
    }

    ~whole_path() {
        stop_kelvads();
        service_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        std::filesystem::remove_all(device_dir_, ignored);
    }

private:
    struct served {
        pid_t pid = -1;
        int output = -1;
    };

    whole_path() {
        dir_ = bench_dir() / ("e2e-bench." + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);

        // The device directory only holds sockets, whose paths must be short.
        char device_dir[] = "/tmp/ostrel-bench.XXXXXX";
        if (::mkdtemp(device_dir) == nullptr) throw std::runtime_error("mkdtemp");
        device_dir_ = device_dir;
        ostrel::server::service_settings settings;
        settings.device_dir = device_dir_;
        ::setenv("OSTREL_DEVICE_DIR", settings.device_dir.c_str(), 1);
        service_ = std::make_unique<ostrel::server::host_service>(settings);
        service_->start();
        serve(1);
    }

    served start_kelvad(const std::string& image) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::string program = KELVAD_PROGRAM;
        char* argv[] = {program.data(), const_cast<char*>(image.c_str()), nullptr};
        served started;
        if (posix_spawn(&started.pid, program.c_str(), &actions, nullptr, argv, environ) != 0)
            throw std::runtime_error("cannot start kelvad");
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        started.output = out[0];
        return started;
    }

    // Stops every kelvad and waits until its disk has left the bus, so that
    // the next ones find their targets free.
    void stop_kelvads() {
        if (kelvads_.empty()) return;
        ostrel::port::signal_counter departures;
        const int observer = service_->port().add_disk_observer([&](const ostrel::port::disk_event& event) {
            if (!event.arrived) departures.bump();
        });
        for (const served& each : kelvads_) ::kill(each.pid, SIGINT);
        for (const served& each : kelvads_) {
            int status;
            ::waitpid(each.pid, &status, 0);
            ::close(each.output);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (std::uint32_t seen = 0; seen < disks_.size() && departures.wait_past(seen, deadline); ++seen) {
        }
        service_->port().remove_disk_observer(observer);
        kelvads_.clear();
        disks_.clear();
    }

    std::filesystem::path dir_;
    std::string device_dir_;
    std::unique_ptr<ostrel::server::host_service> service_;
    std::vector<served> kelvads_;
    std::vector<ostrel::port::scsi_address> disks_;
    bool ready_ = false;
};

// Runs `total` commands of `kind` and `shape` through the whole path,
// keeping `depth` in flight; false if any failed.
// `disk` is the index into whole_path::disks(), `blocks` the sequence of
// block numbers drawn (a several-disk run's loads go on from one call to
// the next).
bool run_commands(whole_path& path, load kind, ostrel::bench::transfer_shape shape, unsigned depth,
                  std::uint64_t total, ostrel::bench::latency_percentiles* latencies = nullptr, unsigned disk = 0,
                  random_blocks* sequence = nullptr) {
    const std::uint32_t size = shape.blocks * block;
    thread_local std::vector<std::uint8_t> data;  // each disk's load on its own thread
    if (data.size() != size) data.assign(size, 0xA5);
    random_blocks fresh;
    block_picker blocks{shape, sequence ? *sequence : fresh, 0};
    const ostrel::port::scsi_address address = path.disks().at(disk);
    std::atomic<std::uint64_t> failures{0};
    ostrel::port::signal_counter completed;

    // At depth 1, each command's latency, from its submission to its caller's waking.
    ostrel::bench::latency_percentiles::clock::time_point submitted;
    auto submit = [&] {
        ostrel::port::scsi_request request;
        request.address = address;
        request.cdb = transfer_cdb(kind, blocks.next(), shape.blocks);
        if (kind == load::write)
            request.data_out = data;
        else if (kind == load::read)
            request.data_in_length = size;
        ostrel::hop_trace::mark(ostrel::hop_trace::hop::submitted);
        submitted = ostrel::bench::latency_percentiles::clock::now();
        return path.port().submit(0, request, [&](const ostrel::port::scsi_result& result) {
            if (result.srb_status != SRB_STATUS_SUCCESS) failures.fetch_add(1, std::memory_order_relaxed);
            completed.bump();
        });
    };

    std::uint64_t issued = 0;
    std::uint32_t seen = completed.value();
    std::uint64_t done = 0;
    while (issued < depth && issued < total) {
        submit();
        ++issued;
    }
    while (done < total) {
        completed.wait_past(seen);
        ostrel::hop_trace::mark(ostrel::hop_trace::hop::caller_woken);
        if (latencies != nullptr && depth == 1)
            latencies->add(ostrel::bench::latency_percentiles::clock::now() - submitted);
        const std::uint32_t now = completed.value();
        const std::uint32_t arrived = now - seen;
        seen = now;
        done += arrived;
        for (std::uint32_t i = 0; i < arrived && issued < total; ++i, ++issued) submit();
    }
    if (sequence) *sequence = blocks.random;
    return failures.load() == 0;
}

void whole_path_io(benchmark::State& state, load kind, ostrel::bench::transfer_shape shape) {
    whole_path& path = whole_path::get();
    if (!path.ready()) {
        state.SkipWithError("kelvad did not come up");
        return;
    }
    const auto depth = static_cast<unsigned>(state.range(0));
    const std::uint64_t per_iteration = shape.blocks > 1 ? large_operations_per_iteration : operations_per_iteration;
    bool failed = false;
    const double host_before = ostrel::bench::cpu_microseconds();
    const double kelvad_before = ostrel::bench::cpu_microseconds(path.kelvad());
    ostrel::bench::latency_percentiles latencies;
    for (auto _ : state)
        if (!run_commands(path, kind, shape, depth, per_iteration, &latencies)) failed = true;
    latencies.report(state);
    const double commands = static_cast<double>(state.iterations() * per_iteration);
    state.counters["host_cpu_us"] = (ostrel::bench::cpu_microseconds() - host_before) / commands;
    state.counters["kelvad_cpu_us"] = (ostrel::bench::cpu_microseconds(path.kelvad()) - kelvad_before) / commands;
    if (failed) state.SkipWithError("commands failed");
    state.SetItemsProcessed(static_cast<std::int64_t>(commands));
}

// The same random 4 KiB I/O with O_DIRECT | O_DSYNC, straight to io_uring.
void raw_io(benchmark::State& state, load kind, ostrel::bench::transfer_shape shape) {
    static const std::filesystem::path image = [] {
        auto path = bench_dir() / ("e2e-bench-raw." + std::to_string(::getpid()) + ".img");
        fill_image(path);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove(bench_dir() / ("e2e-bench-raw." + std::to_string(::getpid()) + ".img"), ignored);
        });
        return path;
    }();
    const double before = ostrel::bench::cpu_microseconds();
    const std::uint64_t per_iteration = shape.blocks > 1 ? large_operations_per_iteration : operations_per_iteration;
    ostrel::bench::raw_io(state, image,
                         kind == load::read ? ostrel::bench::direction::read : ostrel::bench::direction::write,
                         per_iteration, shape);
    state.counters["host_cpu_us"] =
        (ostrel::bench::cpu_microseconds() - before) / static_cast<double>(state.iterations() * per_iteration);
}

// What the machine charges for a thread to wake another in another process
// and be woken back: one byte each way over a Unix socket pair, blocking
// reads. The whole path waits like this a few times per command.
void socket_round_trip(benchmark::State& state) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    const pid_t echo = ::fork();
    if (echo == 0) {
        ::close(pair[0]);
        char byte;
        while (::read(pair[1], &byte, 1) == 1 && ::write(pair[1], &byte, 1) == 1) {
        }
        ::_exit(0);
    }
    ::close(pair[1]);
    char byte = 1;
    for (auto _ : state) {
        if (::write(pair[0], &byte, 1) != 1 || ::read(pair[0], &byte, 1) != 1) {
            state.SkipWithError("the echo process went away");
            break;
        }
    }
    ::close(pair[0]);
    int status;
    ::waitpid(echo, &status, 0);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(socket_round_trip)->UseRealTime()->MinTime(1.0);

constexpr ostrel::bench::transfer_shape small_random{1, false};
constexpr ostrel::bench::transfer_shape large_sequential{large_blocks, true};

// Raw and path alternate, so that both see the same machine.
BENCHMARK_CAPTURE(raw_io, read, load::read, small_random)->Arg(1)->Arg(32)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(whole_path_io, read, load::read, small_random)->Arg(1)->Arg(32)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(raw_io, write, load::write, small_random)->Arg(1)->Arg(32)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(whole_path_io, write, load::write, small_random)->Arg(1)->Arg(32)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(raw_io, seq_read_1m, load::read, large_sequential)->Arg(4)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(whole_path_io, seq_read_1m, load::read, large_sequential)->Arg(4)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(raw_io, seq_write_1m, load::write, large_sequential)->Arg(4)->UseRealTime()->MinTime(2.0);
BENCHMARK_CAPTURE(whole_path_io, seq_write_1m, load::write, large_sequential)->Arg(4)->UseRealTime()->MinTime(2.0);
// No file I/O at all: what the path itself costs per command.
BENCHMARK_CAPTURE(whole_path_io, test_unit_ready, load::test_unit_ready, small_random)
    ->Arg(1)
    ->Arg(32)
    ->UseRealTime()
    ->MinTime(1.0);

// The hop-by-hop budget of single commands, traced outside the timed runs.
// A command's way: the pending fetch of kelvad's serving loop answered with
// it, for a write the exchange that fetches its data, the file transfer, and
// the exchange that completes it.
void print_budgets(e2e_bench::hop_budget& budget) {
    whole_path& path = whole_path::get();
    if (!path.ready() || !budget.available()) return;
    using enum ostrel::hop_trace::hop;
    const std::vector<ostrel::hop_trace::hop> fetch = {submitted, worker_woken, reply_ready, reply_sent, reply_received};
    const std::vector<ostrel::hop_trace::hop> data_exchange = {request_sent, request_received, reply_ready, reply_sent,
                                                       reply_received};
    const std::vector<ostrel::hop_trace::hop> file_io = {file_io_started, file_io_completed};
    const std::vector<ostrel::hop_trace::hop> complete = {request_sent, request_received, command_completed, caller_woken};
    const auto join = [](std::initializer_list<std::vector<ostrel::hop_trace::hop>> parts) {
        std::vector<ostrel::hop_trace::hop> chain;
        for (const auto& part : parts) chain.insert(chain.end(), part.begin(), part.end());
        return chain;
    };
    const struct {
        const char* title;
        load kind;
        std::uint64_t commands;
        std::vector<ostrel::hop_trace::hop> chain;
    } loads[] = {{"4 KiB random read", load::read, 2000, join({fetch, file_io, complete})},
                 {"4 KiB random write", load::write, 300, join({fetch, data_exchange, file_io, complete})},
                 {"TEST UNIT READY", load::test_unit_ready, 5000, join({fetch, complete})}};
    for (const auto& each : loads) {
        budget.start();
        const bool ok = run_commands(path, each.kind, small_random, 1, each.commands);
        budget.stop_and_print(each.title, each.chain);
        if (!ok) std::printf("  (some commands failed)\n");
    }
}

// CPU use of both processes over a while without commands, after a second
// of quiet.
void print_idle_cpu() {
    whole_path& path = whole_path::get();
    if (!path.ready()) return;
    ::sleep(1);
    const double host_before = ostrel::bench::cpu_microseconds();
    const double kelvad_before = ostrel::bench::cpu_microseconds(path.kelvad());
    constexpr unsigned idle_seconds = 2;
    ::sleep(idle_seconds);
    const double host = (ostrel::bench::cpu_microseconds() - host_before) / (idle_seconds * 1e4);
    const double kelvad = (ostrel::bench::cpu_microseconds(path.kelvad()) - kelvad_before) / (idle_seconds * 1e4);
    std::printf("\nidle after 1 s without commands: host process %.2f%% of a CPU, kelvad %.2f%%\n", host, kelvad);
}

// ------------------------------------------------------------ several disks

// The loads of a several-disk run: each disk's own, all disks at once.
struct disks_load {
    const char* name;
    load kind;
    ostrel::bench::direction raw_kind;
    unsigned depth;
};
constexpr disks_load disks_loads[] = {{"read_qd32", load::read, ostrel::bench::direction::read, 32},
                                      {"write_qd32", load::write, ostrel::bench::direction::write, 32},
                                      {"read_qd1", load::read, ostrel::bench::direction::read, 1}};
constexpr auto disks_run_length = std::chrono::seconds(2);
constexpr std::uint64_t disks_chunk = 256;  // commands between two looks at the clock

// One caller thread per disk through the host's API; the CPU is this
// process's (the host and the callers) and every kelvad's.
ostrel::bench::together_figures path_disks(whole_path& path, const disks_load& each) {
    const auto load = [&](unsigned disk, ostrel::bench::start_gate& gate, ostrel::bench::disk_result& result) {
        random_blocks sequence = ostrel::bench::random_blocks_of(disk);
        ostrel::bench::latency_percentiles latencies;
        ostrel::bench::run_until_deadline(gate, result, disks_chunk, [&](std::uint64_t count) {
            return run_commands(path, each.kind, small_random, each.depth, count, &latencies, disk, &sequence);
        });
        result.latencies_us = std::move(latencies.microseconds());
    };
    const std::vector<pid_t> kelvads = path.kelvads();
    return ostrel::bench::figures_of(ostrel::bench::run_together(
        static_cast<unsigned>(path.disks().size()), disks_run_length, load, [&] {
            double total = ostrel::bench::cpu_microseconds();
            for (pid_t pid : kelvads) total += ostrel::bench::cpu_microseconds(pid);
            return total;
        }));
}

// Images for raw io_uring beside the path's, made as a run first needs them.
std::vector<std::filesystem::path> raw_images(unsigned count) {
    static std::vector<std::filesystem::path> made;
    if (made.empty()) std::atexit([] {
            std::error_code ignored;
            for (const auto& image : made) std::filesystem::remove(image, ignored);
        });
    while (made.size() < count) {
        made.push_back(bench_dir() / ("e2e-bench-raw." + std::to_string(::getpid()) + "." +
                                      std::to_string(made.size()) + ".img"));
        fill_image(made.back());
    }
    return {made.begin(), made.begin() + count};
}

// Each disk count in turn: N kelvads on the host, a caller per disk, and raw
// io_uring on N files; each load ours then raw (raw first in odd repeats),
// `repeat` times.
int run_several_disks(const ostrel::bench::sweep_options& options) {
    whole_path& path = whole_path::get();
    ostrel::bench::sweep_report report("e2e", options.csv);
    std::printf("several disks: %s, %u repeat(s), %.0f s a run; CPU per command: ours = this process (host and "
                "callers) + every kelvad, raw = this process\n",
                bench_dir().c_str(), options.repeat,
                std::chrono::duration<double>(disks_run_length).count());
    for (unsigned disks : options.disks) {
        path.serve(disks);
        if (!path.ready() || path.disks().size() != disks) {
            std::printf("  %u kelvads did not all come up: skipped\n", disks);
            continue;
        }
        // Whole images first, so that a larger count's filling does not
        // fall inside a run.
        const std::vector<std::filesystem::path> images = raw_images(disks);
        for (unsigned repeat = 0; repeat < options.repeat; ++repeat)
            for (const disks_load& each : disks_loads) {
                const auto ours = [&] { report.add(each.name, disks, "ours", repeat, path_disks(path, each)); };
                const auto raw = [&] {
                    report.add(each.name, disks, "raw", repeat,
                               ostrel::bench::raw_disks(images, each.raw_kind, each.depth, disks_run_length));
                };
                if (repeat % 2 == 0) {
                    ours();
                    raw();
                } else {
                    raw();
                    ours();
                }
            }
    }
    std::vector<std::string> loads;
    for (const disks_load& each : disks_loads) loads.push_back(each.name);
    report.print_medians(loads, options.disks, {"ours", "raw"}, {"raw"});
    report.plot();
    return 0;
}

using ostrel::bench::rate_reporter;

}  // namespace

int main(int argc, char** argv) {
    const ostrel::bench::sweep_options sweep = ostrel::bench::take_sweep_options(argc, argv);
    if (!sweep.error.empty()) {
        std::fprintf(stderr, "e2e_bench: %s\n", sweep.error.c_str());
        return 2;
    }
    if (!sweep.disks.empty()) return run_several_disks(sweep);
    e2e_bench::hop_budget budget;  // before the host and kelvad exist
    benchmark::Initialize(&argc, argv);
    rate_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nwhole path / raw io_uring (same run, same file system, O_DIRECT|O_DSYNC):\n");
    const std::pair<const char*, const char*> runs[] = {{"read", "1"},         {"read", "32"},
                                                        {"write", "1"},        {"write", "32"},
                                                        {"seq_read_1m", "4"}, {"seq_write_1m", "4"}};
    for (const auto& [kind, depth] : runs) {
        const std::string suffix = std::string("/") + depth + "/min_time:2.000/real_time";
        const auto path = reporter.rates.find(std::string("whole_path_io/") + kind + suffix);
        const auto raw = reporter.rates.find(std::string("raw_io/") + kind + suffix);
        if (path == reporter.rates.end() || raw == reporter.rates.end() || raw->second == 0 || path->second == 0)
            continue;
        std::printf("  %-12s depth %-2s  %8.0f / %8.0f IOPS = %.3f", kind, depth, path->second, raw->second,
                    path->second / raw->second);
        const auto path_cpu = reporter.counters.find(std::string("whole_path_io/") + kind + suffix);
        const auto raw_cpu = reporter.counters.find(std::string("raw_io/") + kind + suffix);
        if (path_cpu != reporter.counters.end() && raw_cpu != reporter.counters.end())
            std::printf("   CPU/command %.1f us (host %.1f + kelvad %.1f) vs %.1f us",
                        path_cpu->second.at("host_cpu_us") + path_cpu->second.at("kelvad_cpu_us"),
                        path_cpu->second.at("host_cpu_us"), path_cpu->second.at("kelvad_cpu_us"),
                        raw_cpu->second.at("host_cpu_us"));
        if (std::string(depth) == "1")
            std::printf("   latency %.1f us vs %.1f us: +%.1f us", 1e6 / path->second, 1e6 / raw->second,
                        1e6 / path->second - 1e6 / raw->second);
        std::printf("\n");
        if (path_cpu != reporter.counters.end() && raw_cpu != reporter.counters.end() &&
            path_cpu->second.contains("p50_us") && raw_cpu->second.contains("p50_us")) {
            std::printf("  %-12s depth %-2s  latency percentiles, path vs raw (us):", kind, depth);
            for (const char* each : {"p50_us", "p90_us", "p99_us", "p999_us"})
                std::printf("  %s %.1f vs %.1f", each, path_cpu->second.at(each), raw_cpu->second.at(each));
            std::printf("\n");
        }
    }
    const auto echo = reporter.rates.find("socket_round_trip/min_time:1.000/real_time");
    if (echo != reporter.rates.end() && echo->second != 0)
        std::printf("  one cross-process wake-up and back over a Unix socket: %.1f us\n", 1e6 / echo->second);
    const auto tur = reporter.rates.find("whole_path_io/test_unit_ready/32/min_time:1.000/real_time");
    if (tur != reporter.rates.end()) std::printf("  TEST UNIT READY depth 32: %.0f commands/s\n", tur->second);
    print_budgets(budget);
    print_idle_cpu();
    benchmark::Shutdown();
    return 0;
}
