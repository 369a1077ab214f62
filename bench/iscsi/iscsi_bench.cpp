// 4 KiB random reads and writes at queue depth 1 and 32 through libiscsi,
// in one run against: the real path (ostrel-host and kelvad as processes:
// the front end, the port host, the driver, the device transport and kelvad
// with its image file), tgtd serving an image file of the same size and
// block size on the same file system, and the front end alone over the
// RAM-disk backend of its tests (what the protocol itself costs). Prints the
// real path's and the front end's figures as ratios to tgtd's, each with the
// median of its commands' latencies, and a check that the load really held
// its depth: tgtd's rate at depth 32 against depth 1, and how many commands
// the initiator held at each wait.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

#include "bench/common/disks_together.h"
#include "bench/common/image_file.h"
#include "bench/common/process_cpu.h"
#include "bench/common/raw_disks.h"
#include "bench/common/sweep_options.h"
#include "bench/common/sweep_report.h"
#include "bench/iscsi/iscsi_hop_budget.h"
#include "iscsi/iscsi_target.h"
#include "tests/iscsi/ram_disk_backend.h"

namespace {

using ostrel::iscsi::testing::ram_disk_backend;

constexpr std::uint32_t block = ram_disk_backend::block_size;
constexpr std::uint32_t blocks = ram_disk_backend::block_count;

struct endpoint {
    std::string portal;
    std::string target;
    int lun = 0;
    std::string error;  // set when the endpoint could not be started
    // The processes that serve it, for CPU time per command; 0 stands for
    // this one less the load's own thread.
    std::vector<pid_t> servers;
};

// ------------------------------------------------------------ the front end

struct front_end {
    ram_disk_backend backend;
    std::unique_ptr<ostrel::iscsi::iscsi_target> target;
    endpoint where;

    front_end() {
        backend.add_disk({0, 0});
        ostrel::iscsi::target_options o;
        o.portal = {"127.0.0.1", 0};
        target = std::make_unique<ostrel::iscsi::iscsi_target>(backend, o);
        target->start();
        where = {"127.0.0.1:" + std::to_string(target->bound_address().port), target->target_name({0, 0}), 0, {}, {0}};
    }
};

// ------------------------------------------------------------ child processes

// A child whose standard output is read through a pipe.
struct child {
    pid_t pid = -1;
    int out = -1;
    std::string output;

    child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment) {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(pipe_fds[1], 1);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(pipe_fds[1]);
        out = pipe_fds[0];
    }
    ~child() {
        stop(SIGKILL);
        if (out >= 0) ::close(out);
    }

    // Reads until the output holds `text`; false when the child ended first
    // or nothing came for 20 seconds.
    bool wait_for(const std::string& text) {
        while (output.find(text) == std::string::npos) {
            pollfd p{out, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0) return false;
            char buffer[4096];
            ssize_t n = ::read(out, buffer, sizeof buffer);
            if (n <= 0) return false;
            output.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    int stop(int signal) {
        if (pid <= 0) return -1;
        ::kill(pid, signal);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// ------------------------------------------------------------ tgtd

int run_quietly(const std::vector<std::string>& argv) {
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits until a Unix socket at path accepts connections, watching its folder.
bool wait_for_socket(const std::string& folder, const std::string& path, int limit_ms) {
    int watch = ::inotify_init1(IN_CLOEXEC);
    ::inotify_add_watch(watch, folder.c_str(), IN_CREATE);
    bool ready = false;
    for (int waited = 0; waited <= limit_ms && !ready;) {
        int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
        ready = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        if (ready) break;
        pollfd p{watch, POLLIN, 0};
        ::poll(&p, 1, 50);
        if (p.revents & POLLIN) {
            char events[4096];
            [[maybe_unused]] auto n = ::read(watch, events, sizeof events);
        }
        waited += 50;
    }
    ::close(watch);
    return ready;
}

struct tgt_daemon {
    std::string folder;
    std::string control_port = "77";
    pid_t pid = -1;
    endpoint where;                // the first target
    std::vector<endpoint> disks;   // every target
    std::size_t targets = 0;

    std::vector<std::string> admin(std::vector<std::string> rest) const {
        std::vector<std::string> argv{"tgtadm", "-C", control_port, "--lld", "iscsi"};
        argv.insert(argv.end(), rest.begin(), rest.end());
        return argv;
    }

    // One target per image, each its LUN 1; with none given, one target on a
    // sparse image of its own.
    explicit tgt_daemon(std::vector<std::string> images = {}) {
        char templ[] = "/var/tmp/ostrel-bench-tgt-XXXXXX";  // a disk file system: O_DIRECT works there
        if (!::mkdtemp(templ)) {
            where.error = "no folder for tgtd";
            return;
        }
        folder = templ;
        const std::string socket = folder + "/socket";
        ::setenv("TGT_IPC_SOCKET", socket.c_str(), 1);  // tgtd and tgtadm of this run only
        if (images.empty()) {
            const std::string image = folder + "/image";
            int fd = ::open(image.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
            if (fd < 0 || ::ftruncate(fd, off_t{block} * blocks) != 0) {
                where.error = "cannot make the image file";
                return;
            }
            ::close(fd);
            images.push_back(image);
        }

        // A free port: bind to 0, note it, let tgtd take it.
        int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
        const std::string portal = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
        ::close(probe);

        pid = ::fork();
        if (pid == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("tgtd", "tgtd", "-f", "-C", control_port.c_str(), "--iscsi", ("portal=" + portal).c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (!wait_for_socket(folder, socket + "." + control_port, 10000)) {
            where.error = "tgtd did not start (is the tgt package installed?)";
            return;
        }
        bool ok = true;
        for (std::size_t i = 0; i < images.size() && ok; ++i) {
            // The first target keeps the name it has always had.
            const std::string name = "iqn.2026-12.local.ostrel.bench:tgt" + (i ? std::to_string(i) : std::string());
            const std::string tid = std::to_string(i + 1);
            ok = run_quietly(admin({"--op", "new", "--mode", "target", "--tid", tid, "-T", name})) == 0 &&
                 run_quietly(admin({"--op", "new", "--mode", "logicalunit", "--tid", tid, "--lun", "1", "-b",
                                    images[i], "--bstype", "rdwr", "--blocksize", std::to_string(block),
                                    "--bsoflags", "direct:sync"})) == 0 &&
                 run_quietly(admin({"--op", "bind", "--mode", "target", "--tid", tid, "-I", "ALL"})) == 0;
            // LUN 0 of tgtd is its controller.
            disks.push_back({portal, name, 1, {}, {pid}});
        }
        if (!ok) where.error = "tgtadm could not set up the target";
        targets = images.size();
        where.portal = portal;
        where.target = disks.front().target;
        where.lun = 1;
        where.servers = {pid};
    }

    ~tgt_daemon() {
        if (pid > 0) {
            // tgtd ignores SIGTERM: it is stopped through its control socket.
            for (std::size_t tid = 1; tid <= targets; ++tid)
                run_quietly(admin({"--op", "delete", "--mode", "target", "--tid", std::to_string(tid), "--force"}));
            run_quietly(admin({"--op", "delete", "--mode", "system"}));
            int status;
            ::waitpid(pid, &status, 0);
        }
        if (!folder.empty()) run_quietly({"rm", "-rf", folder});
    }
};

// ------------------------------------------------------------ the real path

#if defined(OSTREL_HOST_PROGRAM) && defined(KELVAD_PROGRAM)
struct real_path {
    std::string folder;
    std::unique_ptr<child> host;
    std::vector<std::unique_ptr<child>> kelvads;
    endpoint where;               // the first disk; its servers: the host and every kelvad
    std::vector<endpoint> disks;  // every disk

    // One kelvad per image; with none given, one on an image in the host's folder.
    explicit real_path(std::vector<std::string> images = {}) {
        // Next to tgtd's image: the same file system, O_DIRECT as there.
        char templ[] = "/var/tmp/ostrel-bench-host-XXXXXX";
        if (!::mkdtemp(templ)) {
            where.error = "no folder for the host";
            return;
        }
        folder = templ;
        if (images.empty()) images.push_back(folder + "/image");
        const std::string devices = folder + "/dev";
        host = std::make_unique<child>(
            std::vector<std::string>{OSTREL_HOST_PROGRAM, "--device-dir", devices, "--iscsi", "127.0.0.1:0"},
            std::map<std::string, std::string>{});
        const std::string bound = "ostrel-host: iSCSI on ";
        if (!host->wait_for("ostrel-host: serving") || host->output.find(bound) == std::string::npos) {
            where.error = "ostrel-host did not start";
            return;
        }
        const auto from = host->output.find(bound) + bound.size();
        where.portal = host->output.substr(from, host->output.find('\n', from) - from);
        std::vector<pid_t> servers{host->pid};
        // Started one after the other: the disks are then targets 0, 1, ...
        for (std::size_t i = 0; i < images.size(); ++i) {
            const std::string target = "iqn.2026-12.local.ostrel:a0.t" + std::to_string(i);
            kelvads.push_back(std::make_unique<child>(
                std::vector<std::string>{KELVAD_PROGRAM, images[i]},
                std::map<std::string, std::string>{
                    {"OSTREL_DEVICE_DIR", devices}, {"HOME", folder}, {"XDG_DATA_HOME", folder + "/data"}}));
            if (!host->wait_for("ostrel-host: iSCSI target " + target + " on")) {
                where.error = "kelvad did not attach";
                return;
            }
            servers.push_back(kelvads.back()->pid);
            disks.push_back({where.portal, target, 0, {}, {}});
        }
        where.target = disks.front().target;
        where.servers = servers;
        for (endpoint& disk : disks) disk.servers = servers;
    }

    ~real_path() {
        for (auto& kelvad : kelvads) kelvad->stop(SIGINT);
        if (host) host->stop(SIGINT);
        if (!folder.empty()) run_quietly({"rm", "-rf", folder});
    }
};
#else
struct real_path {
    explicit real_path(const std::vector<std::string>& = {}) {}
    endpoint where{{}, {}, 0, "ostrel-host or kelvad is not built", {}};
    std::vector<endpoint> disks;
};
#endif

std::unique_ptr<front_end> the_front_end;
std::unique_ptr<tgt_daemon> the_tgt;
std::unique_ptr<real_path> the_real_path;

const endpoint& front_end_endpoint() {
    if (!the_front_end) the_front_end = std::make_unique<front_end>();
    return the_front_end->where;
}
const endpoint& tgt_endpoint() {
    if (!the_tgt) the_tgt = std::make_unique<tgt_daemon>();
    return the_tgt->where;
}
const endpoint& real_path_endpoint() {
    if (!the_real_path) the_real_path = std::make_unique<real_path>();
    return the_real_path->where;
}

// ------------------------------------------------------------ the load

// Keeps `depth` commands with the initiator library at every wait: a single
// poll can bring many completions, and each is replaced before the next wait.
// What the library still holds unsent (a closed CmdSN window, a full socket)
// is sampled at each wait, so that a figure shows how deep the load really was.
struct load {
    iscsi_context* context = nullptr;
    int lun = 0;
    bool write = false;
    std::uint64_t depth = 1;
    std::mt19937_64 random{12345};
    std::vector<std::uint8_t> data = std::vector<std::uint8_t>(block, 0x5a);
    std::uint64_t started = 0;
    std::uint64_t completed = 0;
    std::uint64_t taken = 0;  // completions counted as iterations
    std::uint64_t failed = 0;
    std::uint64_t waits = 0;
    std::uint64_t queued_at_waits = 0;  // commands the library held, sent or not
    std::uint64_t unsent_at_waits = 0;  // of those, not yet on the wire
    // Each command's time from its start to its completion.
    std::unordered_map<const void*, std::chrono::steady_clock::time_point> started_at;
    std::vector<double> latencies_us;

    static void done(iscsi_context*, int status, void* task, void* self) {
        ostrel::hop_trace::mark_code(ostrel::bench::iscsi_hops::initiator_completed);
        auto* l = static_cast<load*>(self);
        const auto now = std::chrono::steady_clock::now();
        if (auto it = l->started_at.find(task); it != l->started_at.end()) {
            l->latencies_us.push_back(std::chrono::duration<double, std::micro>(now - it->second).count());
            l->started_at.erase(it);
        }
        ++l->completed;
        if (status != SCSI_STATUS_GOOD) ++l->failed;
        scsi_free_scsi_task(static_cast<scsi_task*>(task));
    }

    // False when the library would not take the command.
    bool start_one() {
        const std::uint64_t lba = random() % blocks;
        ostrel::hop_trace::mark_code(ostrel::bench::iscsi_hops::initiator_started);
        const auto now = std::chrono::steady_clock::now();
        scsi_task* t = write ? iscsi_write16_task(context, lun, lba, data.data(), block, block, 0, 0, 0, 0, 0, done, this)
                             : iscsi_read16_task(context, lun, lba, block, block, 0, 0, 0, 0, 0, done, this);
        if (!t) return false;
        // The callback runs only inside iscsi_service, never before this.
        started_at.emplace(t, now);
        ++started;
        return true;
    }

    bool fill() {
        while (started - completed < depth)
            if (!start_one()) return false;
        return true;
    }

    // Runs the event loop until a completion not yet counted is there.
    bool take_one() {
        while (taken == completed) {
            ++waits;
            queued_at_waits += static_cast<std::uint64_t>(iscsi_queue_length(context));
            unsent_at_waits += static_cast<std::uint64_t>(iscsi_out_queue_length(context));
            if (!service()) return false;
        }
        ++taken;
        return true;
    }

    bool drain() {
        while (completed < started)
            if (!service()) return false;
        return true;
    }

    bool service() {
        pollfd p{iscsi_get_fd(context), static_cast<short>(iscsi_which_events(context)), 0};
        return ::poll(&p, 1, 10000) > 0 && iscsi_service(context, p.revents) >= 0;
    }
};

enum class server { real_path, tgt, front_end };

const endpoint& endpoint_of(server which) {
    switch (which) {
    case server::real_path:
        return real_path_endpoint();
    case server::tgt:
        return tgt_endpoint();
    case server::front_end:
        break;
    }
    return front_end_endpoint();
}

double thread_cpu_microseconds() {
    timespec used{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return static_cast<double>(used.tv_sec) * 1e6 + static_cast<double>(used.tv_nsec) / 1e3;
}

// CPU time (user + system, every thread) the servers of an endpoint have used.
double server_cpu_microseconds(const std::vector<pid_t>& servers) {
    double total = 0;
    for (pid_t pid : servers)
        total += pid == 0 ? ostrel::bench::cpu_microseconds() - thread_cpu_microseconds()
                          : ostrel::bench::cpu_microseconds(pid);
    return total;
}

// A logged-in session to the endpoint's LUN; null, with the reason, when
// none could be had.
iscsi_context* connect(const endpoint& where, std::string& error) {
    iscsi_context* c = iscsi_create_context("iqn.2026-12.local.ostrel.bench:initiator");
    iscsi_set_targetname(c, where.target.c_str());
    iscsi_set_session_type(c, ISCSI_SESSION_NORMAL);
    if (iscsi_full_connect_sync(c, where.portal.c_str(), where.lun) != 0) {
        error = iscsi_get_error(c);
        iscsi_destroy_context(c);
        return nullptr;
    }
    return c;
}

void random_io(benchmark::State& state, server which, bool write) {
    const endpoint& where = endpoint_of(which);
    if (!where.error.empty()) {
        state.SkipWithError(where.error.c_str());
        return;
    }
    const int depth = static_cast<int>(state.range(0));
    std::string error;
    iscsi_context* c = connect(where, error);
    if (!c) {
        state.SkipWithError(error.c_str());
        return;
    }
    load l;
    l.context = c;
    l.lun = where.lun;
    l.write = write;
    l.depth = static_cast<std::uint64_t>(depth);
    bool connected = true;
    const double server_cpu_before = server_cpu_microseconds(where.servers);
    for (auto _ : state) {
        if (!l.fill() || !l.take_one()) {
            connected = false;
            break;
        }
    }
    const double server_cpu = server_cpu_microseconds(where.servers) - server_cpu_before;
    if (state.iterations() > 0) state.counters["server_cpu_us"] = server_cpu / static_cast<double>(state.iterations());
    if (!connected || !l.drain())
        state.SkipWithError("the connection failed");
    else if (l.failed)
        state.SkipWithError("commands failed");
    // The depth the target really saw: what the library held at each wait,
    // and how much of it the CmdSN window (or the socket) kept back.
    if (l.waits) {
        state.counters["queued"] = static_cast<double>(l.queued_at_waits) / static_cast<double>(l.waits);
        state.counters["unsent"] = static_cast<double>(l.unsent_at_waits) / static_cast<double>(l.waits);
    }
    if (!l.latencies_us.empty()) {
        auto middle = l.latencies_us.begin() + static_cast<std::ptrdiff_t>(l.latencies_us.size() / 2);
        std::nth_element(l.latencies_us.begin(), middle, l.latencies_us.end());
        state.counters["median_us"] = *middle;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * std::int64_t{block});
    iscsi_logout_sync(c);
    iscsi_destroy_context(c);
}

// Each figure is the median of three rounds; within a round the servers
// take turns at each load, so that the machine's drift (it is shared and
// noisy) falls on all of them alike.
constexpr int rounds = 3;

struct server_kind {
    server which;
    const char* name;
};
constexpr server_kind servers[] = {
    {server::real_path, "real_path"}, {server::tgt, "tgt"}, {server::front_end, "front_end"}};

void register_rounds() {
    for (int round = 0; round < rounds; ++round)
        for (bool write : {false, true})
            for (int depth : {1, 32})
                for (const auto& s : servers)
                    benchmark::RegisterBenchmark(
                        (std::string("random_io/") + s.name + (write ? "_write" : "_read")).c_str(),
                        [which = s.which, write](benchmark::State& state) { random_io(state, which, write); })
                        ->Arg(depth)
                        ->UseRealTime()
                        ->Unit(benchmark::kMicrosecond);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Keeps each run's commands per second, median latency and depth held, by
// run name.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, std::vector<double>> rates;
    std::map<std::string, std::vector<double>> latencies_us;
    std::map<std::string, std::vector<double>> depths;
    std::map<std::string, std::vector<double>> server_cpu_us;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            auto rate = r.counters.find("items_per_second");
            auto latency = r.counters.find("median_us");
            auto queued = r.counters.find("queued");
            if (r.error_occurred || rate == r.counters.end() || latency == r.counters.end() ||
                queued == r.counters.end())
                continue;
            rates[r.benchmark_name()].push_back(rate->second);
            latencies_us[r.benchmark_name()].push_back(latency->second);
            depths[r.benchmark_name()].push_back(queued->second);
            if (auto cpu = r.counters.find("server_cpu_us"); cpu != r.counters.end())
                server_cpu_us[r.benchmark_name()].push_back(cpu->second);
        }
    }
};

std::string run_name(const char* server_name, const char* kind, int depth) {
    return std::string("random_io/") + server_name + "_" + kind + "/" + std::to_string(depth) + "/real_time";
}

void print_ratios(const ratio_reporter& reporter, const char* ours_name, const char* title) {
    std::printf("\n%s / tgtd, commands per second, medians of %d rounds (above 1: faster than tgtd)\n", title, rounds);
    for (const char* kind : {"read", "write"}) {
        for (int depth : {1, 32}) {
            const std::string ours = run_name(ours_name, kind, depth), theirs = run_name("tgt", kind, depth);
            if (!reporter.rates.count(ours) || !reporter.rates.count(theirs)) continue;
            const double our_rate = median(reporter.rates.at(ours)), their_rate = median(reporter.rates.at(theirs));
            std::printf("  4 KiB random %-5s queue depth %-2d: %6.2f  (%.0f vs %.0f per second; median %.1f vs %.1f us",
                        kind, depth, our_rate / their_rate, our_rate, their_rate,
                        median(reporter.latencies_us.at(ours)), median(reporter.latencies_us.at(theirs)));
            if (reporter.server_cpu_us.count(ours) && reporter.server_cpu_us.count(theirs))
                std::printf("; server CPU %.1f vs %.1f us per command", median(reporter.server_cpu_us.at(ours)),
                            median(reporter.server_cpu_us.at(theirs)));
            std::printf(")\n");
        }
    }
}

// A load generator that lets its depth fall shows it here: tgtd's rate at
// depth 32 is then no higher than at depth 1, and fewer than 32 commands
// were held at the waits.
void print_depth_check(const ratio_reporter& reporter) {
    std::printf("\nDepth check: tgtd's rate at depth 32 / at depth 1; commands held by the initiator at each wait\n");
    for (const char* kind : {"read", "write"}) {
        const std::string deep = run_name("tgt", kind, 32), shallow = run_name("tgt", kind, 1);
        if (!reporter.rates.count(deep) || !reporter.rates.count(shallow)) continue;
        std::printf("  %-5s: %5.2f  (held at depth 32:", kind, median(reporter.rates.at(deep)) / median(reporter.rates.at(shallow)));
        for (const char* name : {"tgt", "real_path", "front_end"})
            if (reporter.depths.count(run_name(name, kind, 32)))
                std::printf(" %s %.1f", name, median(reporter.depths.at(run_name(name, kind, 32))));
        std::printf(")\n");
    }
}

// `commands` commands, `depth` at a time, on a session of its own; false
// when any failed. Every load draws the same blocks in the same order.
bool run_commands(const endpoint& where, bool write, std::uint64_t depth, std::uint64_t commands) {
    std::string error;
    iscsi_context* c = connect(where, error);
    if (!c) return false;
    load l;
    l.context = c;
    l.lun = where.lun;
    l.write = write;
    l.depth = depth;
    bool ok = true;
    for (std::uint64_t i = 0; i < commands && ok; ++i) ok = l.fill() && l.take_one();
    ok = ok && l.drain() && l.failed == 0;
    iscsi_logout_sync(c);
    iscsi_destroy_context(c);
    return ok;
}

// The hop-by-hop budget of single commands on the real path, traced outside
// the timed runs: the initiator's command through the session to the port,
// kelvad's fetch answered with it, for a write the exchange that fetches its
// data, the file transfer, the exchange that completes it, and the answer
// back through the session.
void print_budgets(ostrel::bench::iscsi_hops::hop_budget& budget) {
    const endpoint& where = real_path_endpoint();
    if (!where.error.empty() || !budget.available()) return;
    using enum ostrel::hop_trace::hop;
    using ostrel::iscsi::session_hop;
    using ostrel::bench::iscsi_hops::chain_hop;
    using ostrel::bench::iscsi_hops::port_hop;
    const std::vector<chain_hop> arrival = {{ostrel::bench::iscsi_hops::initiator_started, "initiator started"},
                                            ostrel::bench::iscsi_hops::session_hop(session_hop::worker_woken, "session woken", true),
                                            ostrel::bench::iscsi_hops::session_hop(session_hop::command_received, "PDU received"),
                                            ostrel::bench::iscsi_hops::session_hop(session_hop::submitted, "submitted to port"),
                                            port_hop(worker_woken, true),
                                            port_hop(reply_ready),
                                            port_hop(reply_received)};
    const std::vector<chain_hop> data_exchange = {port_hop(request_sent), port_hop(request_received),
                                                  port_hop(reply_ready), port_hop(reply_received)};
    const std::vector<chain_hop> file_io = {port_hop(file_io_started), port_hop(file_io_completed)};
    const std::vector<chain_hop> answer = {port_hop(request_sent),
                                           port_hop(request_received),
                                           port_hop(command_completed),
                                           ostrel::bench::iscsi_hops::session_hop(session_hop::completed, "completion called"),
                                           ostrel::bench::iscsi_hops::session_hop(session_hop::answer_queued, "answer queued"),
                                           ostrel::bench::iscsi_hops::session_hop(session_hop::answer_sent, "answer sent"),
                                           {ostrel::bench::iscsi_hops::initiator_completed, "initiator completed"}};
    const auto join = [](std::initializer_list<std::vector<chain_hop>> parts) {
        std::vector<chain_hop> chain;
        for (const auto& part : parts) chain.insert(chain.end(), part.begin(), part.end());
        return chain;
    };
    const struct {
        const char* title;
        bool write;
        std::uint64_t commands;
        std::vector<chain_hop> chain;
    } loads[] = {{"4 KiB random write over iSCSI", true, 500, join({arrival, data_exchange, file_io, answer})},
                 {"4 KiB random read over iSCSI", false, 3000, join({arrival, file_io, answer})}};
    // The reads find written blocks, as after the timed writes: a hole of
    // the image file would be read without touching the disk.
    constexpr std::uint64_t blocks_written = 3000;
    if (!run_commands(where, true, 32, blocks_written)) std::printf("\n(writing the blocks to read failed)\n");
    for (const auto& each : loads) {
        budget.start();
        const bool ok = run_commands(where, each.write, 1, each.commands);
        budget.stop_and_print(each.title, each.chain);
        if (!ok) std::printf("  (some commands failed)\n");
    }
}

// CPU use of the real path's processes over a while without commands, after
// a second of quiet.
void print_idle_cpu() {
    if (!the_real_path || !the_real_path->where.error.empty()) return;
    ::sleep(1);
    constexpr unsigned idle_seconds = 2;
    std::vector<double> before;
    for (pid_t pid : the_real_path->where.servers) before.push_back(ostrel::bench::cpu_microseconds(pid));
    ::sleep(idle_seconds);
    std::printf("\nidle after 1 s without commands:");
    const char* names[] = {"ostrel-host", "kelvad"};
    for (std::size_t i = 0; i < before.size() && i < std::size(names); ++i)
        std::printf(" %s %.2f%% of a CPU", names[i],
                    (ostrel::bench::cpu_microseconds(the_real_path->where.servers[i]) - before[i]) /
                        (idle_seconds * 1e4));
    std::printf("\n");
}

// ------------------------------------------------------------ several disks

constexpr auto disks_run_length = std::chrono::seconds(2);
constexpr std::uint64_t disks_chunk = 256;  // commands between two looks at the clock
constexpr unsigned disks_depth = 32;
constexpr std::uint64_t disk_image_size = std::uint64_t{block} * blocks;
static_assert(block == ostrel::bench::block && blocks == ostrel::bench::blocks_on_disk,
              "raw io_uring draws its blocks over an image of the size the targets serve");

// One libiscsi session per disk, each driven by a thread of its own at
// depth 32, all started together; the CPU is the servers' (every process
// of the endpoints).
ostrel::bench::together_figures iscsi_disks(const std::vector<endpoint>& disks, bool write) {
    // Logged in one after the other, before the clock starts: a target may
    // limit the logins under way from one address.
    std::vector<iscsi_context*> contexts;
    for (const endpoint& disk : disks) {
        std::string error;
        contexts.push_back(connect(disk, error));
        if (!contexts.back()) std::printf("  cannot log in to %s: %s\n", disk.target.c_str(), error.c_str());
    }
    const auto each = [&](unsigned disk, ostrel::bench::start_gate& gate, ostrel::bench::disk_result& result) {
        if (!contexts[disk]) {
            result.failed = true;
            gate.give_up();
            return;
        }
        load l;
        l.context = contexts[disk];
        l.lun = disks[disk].lun;
        l.write = write;
        l.depth = disks_depth;
        l.random.seed(12345 + disk);
        ostrel::bench::run_until_deadline(gate, result, disks_chunk, [&](std::uint64_t count) {
            for (std::uint64_t i = 0; i < count; ++i)
                if (!l.fill() || !l.take_one()) return false;
            return true;
        });
        if (!l.drain() || l.failed) result.failed = true;
    };
    const std::vector<pid_t> servers = disks.empty() ? std::vector<pid_t>{} : disks.front().servers;
    ostrel::bench::together_figures figures = ostrel::bench::figures_of(
        ostrel::bench::run_together(static_cast<unsigned>(disks.size()), disks_run_length, each,
                                   [&] { return server_cpu_microseconds(servers); }));
    for (iscsi_context* context : contexts)
        if (context) {
            iscsi_logout_sync(context);
            iscsi_destroy_context(context);
        }
    return figures;
}

// Image files on the bench's disk file system, filled once and kept for
// the larger disk counts: the real path's, and those tgtd and raw io_uring
// share (never at the same time).
class disk_images {
public:
    disk_images() {
        char templ[] = "/var/tmp/ostrel-bench-disks-XXXXXX";
        if (::mkdtemp(templ)) folder_ = templ;
    }
    ~disk_images() {
        if (!folder_.empty()) run_quietly({"rm", "-rf", folder_});
    }
    std::vector<std::string> ours(unsigned count) { return make("ours", count); }
    std::vector<std::string> theirs(unsigned count) { return make("theirs", count); }

private:
    std::vector<std::string> make(const std::string& kind, unsigned count) {
        std::vector<std::string> images;
        for (unsigned i = 0; i < count; ++i) {
            images.push_back(folder_ + "/" + kind + "." + std::to_string(i) + ".img");
            if (!std::filesystem::exists(images.back())) ostrel::bench::fill_image(images.back(), disk_image_size);
        }
        return images;
    }
    std::string folder_;
};

// Each disk count in turn: ostrel-host with N kelvads, tgtd with N targets
// and raw io_uring on N files, each load on all three in turn (the order
// rotating with the repeat), `repeat` times.
int run_several_disks(const ostrel::bench::sweep_options& options) {
    ostrel::bench::sweep_report report("iscsi", options.csv);
    disk_images images;
    std::printf("several disks: /var/tmp, %u repeat(s), %.0f s a run, depth %u per disk; CPU per command: ours = "
                "ostrel-host + every kelvad, tgtd = tgtd, raw = this process (the initiators are not counted)\n",
                options.repeat, std::chrono::duration<double>(disks_run_length).count(), disks_depth);
    const struct {
        const char* name;
        bool write;
    } loads[] = {{"read_qd32", false}, {"write_qd32", true}};
    for (unsigned disks : options.disks) {
        real_path ours(images.ours(disks));
        tgt_daemon tgt(images.theirs(disks));
        std::vector<std::filesystem::path> raw_files;
        for (const std::string& image : images.theirs(disks)) raw_files.emplace_back(image);
        if (!ours.where.error.empty()) std::printf("  ours with %u disks: %s\n", disks, ours.where.error.c_str());
        if (!tgt.where.error.empty()) std::printf("  tgtd with %u disks: %s\n", disks, tgt.where.error.c_str());
        for (unsigned repeat = 0; repeat < options.repeat; ++repeat)
            for (const auto& each : loads) {
                const std::function<void()> systems[] = {
                    [&] {
                        if (ours.where.error.empty())
                            report.add(each.name, disks, "ours", repeat, iscsi_disks(ours.disks, each.write));
                    },
                    [&] {
                        if (tgt.where.error.empty())
                            report.add(each.name, disks, "tgtd", repeat, iscsi_disks(tgt.disks, each.write));
                    },
                    [&] {
                        report.add(each.name, disks, "raw", repeat,
                                   ostrel::bench::raw_disks(raw_files,
                                                           each.write ? ostrel::bench::direction::write
                                                                      : ostrel::bench::direction::read,
                                                           disks_depth, disks_run_length));
                    }};
                for (std::size_t turn = 0; turn < std::size(systems); ++turn)
                    systems[(turn + repeat) % std::size(systems)]();
            }
    }
    report.print_medians({"read_qd32", "write_qd32"}, options.disks, {"ours", "tgtd", "raw"}, {"tgtd", "raw"});
    report.plot();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const ostrel::bench::sweep_options sweep = ostrel::bench::take_sweep_options(argc, argv);
    if (!sweep.error.empty()) {
        std::fprintf(stderr, "iscsi_bench: %s\n", sweep.error.c_str());
        return 2;
    }
    if (!sweep.disks.empty()) return run_several_disks(sweep);
    ostrel::bench::iscsi_hops::hop_budget budget;  // before the host and kelvad exist
    benchmark::Initialize(&argc, argv);
    register_rounds();
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios(reporter, "real_path", "ostrel-host with kelvad");
    print_ratios(reporter, "front_end", "the front end alone (RAM disk)");
    print_depth_check(reporter);
    print_budgets(budget);
    print_idle_cpu();
    the_real_path.reset();
    the_tgt.reset();
    the_front_end.reset();
    benchmark::Shutdown();
    return 0;
}
