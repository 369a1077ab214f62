// 4 KiB random reads and writes at queue depth 1 and 32 through libiscsi,
// against the front end (served by the RAM-disk backend) and, in the same
// run, against tgtd serving an image file of the same size and block size.
// Prints each figure of the front end as a ratio to tgtd's.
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

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

#include "host/iscsi/iscsi_target.h"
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
        where = {"127.0.0.1:" + std::to_string(target->bound_address().port), target->target_name({0, 0}), 0, {}};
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
    endpoint where;

    std::vector<std::string> admin(std::vector<std::string> rest) const {
        std::vector<std::string> argv{"tgtadm", "-C", control_port, "--lld", "iscsi"};
        argv.insert(argv.end(), rest.begin(), rest.end());
        return argv;
    }

    tgt_daemon() {
        char templ[] = "/var/tmp/ostrel-bench-tgt-XXXXXX";  // a disk file system: O_DIRECT works there
        if (!::mkdtemp(templ)) {
            where.error = "no folder for tgtd";
            return;
        }
        folder = templ;
        const std::string socket = folder + "/socket";
        ::setenv("TGT_IPC_SOCKET", socket.c_str(), 1);  // tgtd and tgtadm of this run only
        const std::string image = folder + "/image";
        int fd = ::open(image.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0 || ::ftruncate(fd, off_t{block} * blocks) != 0) {
            where.error = "cannot make the image file";
            return;
        }
        ::close(fd);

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
        const std::string name = "iqn.2026-12.local.ostrel.bench:tgt";
        bool ok = run_quietly(admin({"--op", "new", "--mode", "target", "--tid", "1", "-T", name})) == 0 &&
                  run_quietly(admin({"--op", "new", "--mode", "logicalunit", "--tid", "1", "--lun", "1", "-b", image,
                                     "--bstype", "rdwr", "--blocksize", std::to_string(block), "--bsoflags",
                                     "direct:sync"})) == 0 &&
                  run_quietly(admin({"--op", "bind", "--mode", "target", "--tid", "1", "-I", "ALL"})) == 0;
        if (!ok) where.error = "tgtadm could not set up the target";
        where.portal = portal;
        where.target = name;
        where.lun = 1;  // LUN 0 of tgtd is its controller
    }

    ~tgt_daemon() {
        if (pid > 0) {
            // tgtd ignores SIGTERM: it is stopped through its control socket.
            run_quietly(admin({"--op", "delete", "--mode", "target", "--tid", "1", "--force"}));
            run_quietly(admin({"--op", "delete", "--mode", "system"}));
            int status;
            ::waitpid(pid, &status, 0);
        }
        if (!folder.empty()) run_quietly({"rm", "-rf", folder});
    }
};

std::unique_ptr<front_end> the_front_end;
std::unique_ptr<tgt_daemon> the_tgt;

const endpoint& front_end_endpoint() {
    if (!the_front_end) the_front_end = std::make_unique<front_end>();
    return the_front_end->where;
}
const endpoint& tgt_endpoint() {
    if (!the_tgt) the_tgt = std::make_unique<tgt_daemon>();
    return the_tgt->where;
}

// ------------------------------------------------------------ the load

struct load {
    iscsi_context* context = nullptr;
    int lun = 0;
    bool write = false;
    std::mt19937_64 random{12345};
    std::vector<std::uint8_t> data = std::vector<std::uint8_t>(block, 0x5a);
    std::uint64_t completed = 0;
    std::uint64_t failed = 0;

    static void done(iscsi_context*, int status, void* task, void* self) {
        auto* l = static_cast<load*>(self);
        ++l->completed;
        if (status != SCSI_STATUS_GOOD) ++l->failed;
        scsi_free_scsi_task(static_cast<scsi_task*>(task));
    }

    void start_one() {
        const std::uint64_t lba = random() % blocks;
        if (write)
            iscsi_write16_task(context, lun, lba, data.data(), block, block, 0, 0, 0, 0, 0, done, this);
        else
            iscsi_read16_task(context, lun, lba, block, block, 0, 0, 0, 0, 0, done, this);
    }

    // Runs the event loop until one more command has completed.
    bool wait_one() {
        const std::uint64_t before = completed;
        while (completed == before) {
            pollfd p{iscsi_get_fd(context), static_cast<short>(iscsi_which_events(context)), 0};
            if (::poll(&p, 1, 10000) <= 0 || iscsi_service(context, p.revents) < 0) return false;
        }
        return true;
    }
};

enum class server { front_end, tgt };

void random_io(benchmark::State& state, server which, bool write) {
    const endpoint& where = which == server::front_end ? front_end_endpoint() : tgt_endpoint();
    if (!where.error.empty()) {
        state.SkipWithError(where.error.c_str());
        return;
    }
    const int depth = static_cast<int>(state.range(0));
    iscsi_context* c = iscsi_create_context("iqn.2026-12.local.ostrel.bench:initiator");
    iscsi_set_targetname(c, where.target.c_str());
    iscsi_set_session_type(c, ISCSI_SESSION_NORMAL);
    if (iscsi_full_connect_sync(c, where.portal.c_str(), where.lun) != 0) {
        state.SkipWithError(iscsi_get_error(c));
        iscsi_destroy_context(c);
        return;
    }
    load l;
    l.context = c;
    l.lun = where.lun;
    l.write = write;
    for (int i = 0; i < depth; ++i) l.start_one();
    for (auto _ : state) {
        if (!l.wait_one()) {
            state.SkipWithError("the connection failed");
            break;
        }
        l.start_one();
    }
    while (l.completed < static_cast<std::uint64_t>(state.iterations()) + depth && l.wait_one()) {
    }
    if (l.failed) state.SkipWithError("commands failed");
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * std::int64_t{block});
    iscsi_logout_sync(c);
    iscsi_destroy_context(c);
}

void configure(benchmark::internal::Benchmark* b) { b->Arg(1)->Arg(32)->UseRealTime()->Unit(benchmark::kMicrosecond); }

BENCHMARK_CAPTURE(random_io, front_end_read, server::front_end, false)->Apply(configure);
BENCHMARK_CAPTURE(random_io, tgt_read, server::tgt, false)->Apply(configure);
BENCHMARK_CAPTURE(random_io, front_end_write, server::front_end, true)->Apply(configure);
BENCHMARK_CAPTURE(random_io, tgt_write, server::tgt, true)->Apply(configure);

// Keeps each run's commands per second, to print the ratios at the end.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> rate;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            auto it = r.counters.find("items_per_second");
            if (!r.error_occurred && it != r.counters.end()) rate[r.benchmark_name()] = it->second;
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nfront end / tgtd, commands per second (above 1: the front end is faster)\n");
    for (const char* kind : {"read", "write"}) {
        for (const char* depth : {"1", "32"}) {
            const std::string suffix = std::string("/") + depth + "/real_time";
            auto ours = reporter.rate.find(std::string("random_io/front_end_") + kind + suffix);
            auto theirs = reporter.rate.find(std::string("random_io/tgt_") + kind + suffix);
            if (ours == reporter.rate.end() || theirs == reporter.rate.end() || theirs->second == 0) continue;
            std::printf("  4 KiB random %-5s queue depth %-2s: %6.2f  (%.0f vs %.0f per second)\n", kind, depth,
                        ours->second / theirs->second, ours->second, theirs->second);
        }
    }
    the_tgt.reset();
    the_front_end.reset();
    benchmark::Shutdown();
    return 0;
}
