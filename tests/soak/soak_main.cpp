// The soak: one host (the host_service that ostrel-host runs, with its iSCSI
// target on loopback) and several kelvad processes, each on its own image;
// initiators over the in-process API (at several queue depths) and over
// iSCSI write self-describing blocks and read them back, while kelvad is
// killed with SIGKILL and restarted, stopped with Ctrl+C, the adapter gets
// SCSI SHUTDOWN or is removed and added again, and malformed device frames
// and iSCSI PDUs arrive.
//
// At the end every block written reads back, through the disk and from the
// image file, as its last acknowledged write or a later one whose outcome was
// unknown; every command completed exactly once; no process hung; the driver
// unloads with no pool left. It prints what it did and fails on any
// violation.
//
//   ostrel_soak [--duration SECONDS] [--disks N] [--seed N] [--only-fault N]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

#include "server/host_service.h"
#include "server/iscsi_front_end/iscsi_front_end.h"
#include "tests/e2e/child_process.h"
#include "tests/soak/block_ledger.h"
#include "tests/soak/block_stamp.h"

namespace ostrel::soak::testing {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr std::uint32_t blocks_per_worker = 1024;
constexpr unsigned in_process_depths[] = {1, 8, 32};
constexpr std::size_t final_read_depth = 32;  // reads in flight at once in the final check
constexpr std::uint16_t final_read_run_blocks = 64;  // the most blocks one final read asks for
constexpr std::uint32_t iscsi_first_block = 32768;
constexpr auto command_limit = std::chrono::duration_cast<std::chrono::milliseconds>(e2e::testing::hang_limit);
constexpr auto stop_limit = 180s;  // beyond the run itself, for everything to end
constexpr const char* target_base = "iqn.2026-12.local.ostrel";
constexpr const char* initiator_name = "iqn.2026-12.local.test:soak";

struct settings {
    std::chrono::seconds duration{40};
    unsigned disks = 3;
    std::optional<unsigned> only_fault;  // to chase one kind of fault alone (the numbers of inject_faults)
    std::uint64_t seed = static_cast<std::uint64_t>(clock_type::now().time_since_epoch().count());
};

// What happened, by kind; violations fail the run.
class report {
public:
    std::atomic<std::uint64_t> commands{0}, iscsi_commands{0}, bytes_verified{0}, kills{0};
    std::atomic<std::uint64_t> submitted{0}, completed{0}, completed_twice{0};

    void error(const std::string& kind) { add(errors_, kind); }
    void fault(const std::string& kind) { add(faults_, kind); }
    void violation(const std::string& what) {
        std::lock_guard lock(mutex_);
        if (violations_.size() < 20) std::fprintf(stderr, "VIOLATION: %s\n", what.c_str());
        violations_.push_back(what);
    }
    bool clean() {
        std::lock_guard lock(mutex_);
        return violations_.empty();
    }
    void print() {
        std::lock_guard lock(mutex_);
        std::printf("commands: %llu in-process, %llu iSCSI\n", ull(commands), ull(iscsi_commands));
        std::printf("completions: %llu of %llu submitted, %llu twice\n", ull(completed), ull(submitted),
                    ull(completed_twice));
        std::printf("kills (SIGKILL): %llu\n", ull(kills));
        for (auto& [k, n] : faults_) std::printf("fault %s: %llu\n", k.c_str(), ull(n));
        std::printf("bytes verified: %llu\n", ull(bytes_verified));
        for (auto& [k, n] : errors_) std::printf("error %s: %llu\n", k.c_str(), ull(n));
        std::printf("violations: %zu\n", violations_.size());
    }

private:
    static unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }
    void add(std::map<std::string, std::uint64_t>& m, const std::string& k) {
        std::lock_guard lock(mutex_);
        ++m[k];
    }
    std::mutex mutex_;
    std::map<std::string, std::uint64_t> errors_, faults_;
    std::vector<std::string> violations_;
};

std::string hex_byte(unsigned v) {
    char text[8];
    std::snprintf(text, sizeof text, "%02x", v);
    return text;
}

std::vector<std::uint8_t> rw10(std::uint8_t op, std::uint32_t lba, std::uint16_t blocks) {
    std::vector<std::uint8_t> cdb(10, 0);
    cdb[0] = op;
    cdb[2] = static_cast<std::uint8_t>(lba >> 24), cdb[3] = static_cast<std::uint8_t>(lba >> 16);
    cdb[4] = static_cast<std::uint8_t>(lba >> 8), cdb[5] = static_cast<std::uint8_t>(lba);
    cdb[7] = static_cast<std::uint8_t>(blocks >> 8), cdb[8] = static_cast<std::uint8_t>(blocks);
    return cdb;
}

std::uint16_t free_tcp_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(s);
    return ntohs(a.sin_port);
}

// The host, the kelvad processes and where each one's disk is.
class system_under_soak {
public:
    system_under_soak(const settings& chosen, report& r) : settings_(chosen), report_(r) {
        iscsi_port_ = free_tcp_port();
        ::setenv("OSTREL_DEVICE_DIR", device_dir_.c_str(), 1);
        ostrel::server::service_settings s;
        s.device_dir = device_dir_;
        service_ = std::make_unique<ostrel::server::host_service>(s);
        auto kind = ostrel::server::iscsi_front_end::iscsi_front_end_kind();
        const std::string portal = "127.0.0.1:" + std::to_string(iscsi_port_);
        if (ostrel::server::take_option(kind.options, "--iscsi", portal).use != ostrel::server::option_taken::taken)
            throw std::runtime_error("--iscsi " + portal + " was refused");
        service_->add_front_end(kind.make(*service_));
        service_->start();
        adapter_ = service_->adapters().at(0);
        kelvads_.resize(chosen.disks);
        targets_.resize(chosen.disks);
        for (unsigned i = 0; i < chosen.disks; ++i) start_kelvad(i);
    }

    std::string portal() const { return "127.0.0.1:" + std::to_string(iscsi_port_); }
    std::string image(unsigned disk) const { return dir_ / ("disk" + std::to_string(disk) + ".img"); }

    // Where the disk is served now, if it is.
    std::optional<std::pair<ostrel::port::adapter_id, std::uint8_t>> where(unsigned disk) {
        std::lock_guard lock(mutex_);
        if (!targets_[disk]) return std::nullopt;
        return std::make_pair(adapter_, *targets_[disk]);
    }

    ostrel::port::port_host& port() { return service_->port(); }

    void start_kelvad(unsigned disk) {
        // A target whose program has just ended stays listed until the port's
        // rescan drops it, and the new program may be given that very id:
        // wait until every listed target belongs to a program that runs.
        std::vector<std::uint8_t> before;
        for (const auto settled = clock_type::now() + e2e::testing::hang_limit;;) {
            before = present_targets();
            if (only_claimed(before) || clock_type::now() > settled) break;
            std::this_thread::sleep_for(5ms);
        }
        e2e::testing::spawn_options options;
        options.environment = {{"OSTREL_DEVICE_DIR", device_dir_}, {"XDG_DATA_HOME", dir_ / "data"}, {"HOME", dir_.path()}};
        options.capture_stderr = true;  // a violation shows what kelvad said
        kelvads_[disk] = std::make_unique<e2e::testing::child_process>(KELVAD_PROGRAM, std::vector<std::string>{image(disk)}, options);
        const auto deadline = clock_type::now() + e2e::testing::hang_limit;
        for (;;) {
            for (auto t : present_targets())
                if (std::find(before.begin(), before.end(), t) == before.end()) {
                    std::lock_guard lock(mutex_);
                    targets_[disk] = t;
                    return;
                }
            auto& k = *kelvads_[disk];
            if (!k.running()) {
                // It will not attach any more: say why it ended. running()
                // took the exit status, so read what it wrote first.
                k.wait_for_output(std::string(1, '\0'));
                const int code = k.wait_exit();
                report_.violation("kelvad " + std::to_string(disk) + " ended (" + std::to_string(code) +
                                  ") before it served: " + k.output().substr(0, 2000));
                return;
            }
            if (clock_type::now() > deadline) {
                k.signal(SIGKILL);
                k.wait_exit();
                report_.violation("kelvad " + std::to_string(disk) + " never served within the hang limit: " +
                                  k.output().substr(0, 2000));
                return;
            }
            std::this_thread::sleep_for(5ms);
        }
    }

    // Sends a signal and waits for kelvad to end; the exit code.
    int end_kelvad(unsigned disk, int sig) {
        {
            std::lock_guard lock(mutex_);
            targets_[disk].reset();
        }
        if (sig) kelvads_[disk]->signal(sig);
        return wait_end(disk, sig == SIGKILL ? "SIGKILL" : sig == SIGINT ? "Ctrl+C" : "its adapter's end");
    }

    // The exit code; a kelvad that does not end within the hang limit is a
    // violation, and is killed so that the soak goes on.
    int wait_end(unsigned disk, const std::string& after) {
        auto& k = *kelvads_[disk];
        const auto deadline = clock_type::now() + e2e::testing::hang_limit;
        while (k.running() && clock_type::now() < deadline) std::this_thread::sleep_for(10ms);
        // running() took the exit status: read what it wrote before it ended.
        if (!k.running()) k.wait_for_output(std::string(1, '\0'));
        if (k.running()) {
            k.signal(SIGKILL);
            k.wait_exit();
            report_.violation("kelvad " + std::to_string(disk) + " did not end after " + after +
                              " within the hang limit: " + k.output().substr(0, 2000));
            return -1;
        }
        return k.wait_exit();
    }

    void kill_and_restart(unsigned disk) {
        const int code = end_kelvad(disk, SIGKILL);
        if (code != 128 + SIGKILL) report_.violation("kelvad killed with SIGKILL exited " + std::to_string(code));
        ++report_.kills;
        wait_gone(disk);
        start_kelvad(disk);
    }

    void interrupt_and_restart(unsigned disk) {
        const int code = end_kelvad(disk, SIGINT);
        if (code != 0) report_.violation("kelvad stopped with Ctrl+C exited " + std::to_string(code));
        wait_gone(disk);
        start_kelvad(disk);
    }

    // Every kelvad ends on its own (SHUTDOWN or removal), then all serve
    // again. Only an adapter's first SHUTDOWN ends its programs; the ones
    // that attach afterwards serve through later ones. Returns what it did.
    const char* shutdown_adapter() {
        if (shut_down_) {
            service_->shutdown(adapter_);
            std::this_thread::sleep_for(50ms);
            for (unsigned i = 0; i < kelvads_.size(); ++i)
                if (!kelvads_[i]->running())
                    report_.violation("kelvad " + std::to_string(i) + " ended at a second SCSI SHUTDOWN");
            return "SCSI SHUTDOWN again (ends nobody)";
        }
        shut_down_ = true;
        {
            std::lock_guard lock(mutex_);
            for (auto& t : targets_) t.reset();
        }
        service_->shutdown(adapter_);
        for (unsigned i = 0; i < kelvads_.size(); ++i) expect_exit_zero(i, "SCSI SHUTDOWN");
        restart_all();
        return "SCSI SHUTDOWN";
    }

    void remove_and_add_adapter() {
        {
            std::lock_guard lock(mutex_);
            for (auto& t : targets_) t.reset();
        }
        service_->remove(adapter_);
        for (unsigned i = 0; i < kelvads_.size(); ++i) expect_exit_zero(i, "adapter removal");
        auto added = service_->add();
        if (!added) {
            report_.violation("the adapter could not be added again");
            return;
        }
        {
            std::lock_guard lock(mutex_);
            adapter_ = *added;
        }
        shut_down_ = false;
        restart_all();
    }

    void malformed_device_frame(std::mt19937_64& random) {
        auto paths = service_->transport().interface_paths();
        if (paths.empty()) return;
        int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", paths[0].c_str());
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            std::vector<std::uint8_t> junk(24 + random() % 200);
            for (auto& b : junk) b = static_cast<std::uint8_t>(random());
            if (random() % 2) std::memset(junk.data() + 8, 0xff, 8);  // an absurd length
            (void)::send(s, junk.data(), junk.size(), MSG_NOSIGNAL);
        }
        ::close(s);
    }

    void malformed_iscsi_pdu(std::mt19937_64& random) {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(iscsi_port_);
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            std::vector<std::uint8_t> junk(48 + random() % 300);
            for (auto& b : junk) b = static_cast<std::uint8_t>(random());
            junk[0] = static_cast<std::uint8_t>(random() % 2 ? 0x43 : junk[0]);  // often a Login Request
            (void)::send(s, junk.data(), junk.size(), MSG_NOSIGNAL);
        }
        ::close(s);
    }

    // Ctrl+C to every kelvad, each must end with 0.
    void stop_kelvads() {
        for (unsigned i = 0; i < kelvads_.size(); ++i) {
            const int code = end_kelvad(i, SIGINT);
            if (code != 0) report_.violation("kelvad stopped with Ctrl+C at the end exited " + std::to_string(code));
        }
    }

    // Stops the host: SHUTDOWN, removal, unload; a pool block left is a bug check.
    void stop_host() { service_->stop(); }

    std::string target_name(ostrel::port::adapter_id adapter, std::uint8_t target) const {
        return std::string(target_base) + ":a" + std::to_string(adapter) + ".t" + std::to_string(target);
    }

private:
    bool only_claimed(const std::vector<std::uint8_t>& listed) {
        std::lock_guard lock(mutex_);
        for (auto t : listed)
            if (std::none_of(targets_.begin(), targets_.end(), [t](const auto& claimed) { return claimed == t; }))
                return false;
        return true;
    }

    std::vector<std::uint8_t> present_targets() {
        std::vector<std::uint8_t> targets;
        ostrel::port::adapter_id adapter;
        {
            std::lock_guard lock(mutex_);
            adapter = adapter_;
        }
        auto adapters = service_->port().adapters();
        if (std::find(adapters.begin(), adapters.end(), adapter) == adapters.end()) return targets;
        for (const auto& d : service_->port().disks(adapter)) targets.push_back(d.address.target);
        return targets;
    }

    void wait_gone(unsigned disk) {
        (void)disk;
        // The next kelvad takes the lowest free target: wait until the dead
        // one's disk has left the bus, so that a new arrival is told apart.
        const auto deadline = clock_type::now() + e2e::testing::hang_limit;
        while (present_targets().size() >= count_up() + 1) {
            if (clock_type::now() > deadline) return report_.violation("a killed kelvad's disk never went");
            std::this_thread::sleep_for(5ms);
        }
    }
    std::size_t count_up() {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count_if(targets_.begin(), targets_.end(), [](auto& t) { return t.has_value(); }));
    }

    void expect_exit_zero(unsigned disk, const char* after) {
        const int code = wait_end(disk, after);
        if (code > 0)
            report_.violation(std::string("kelvad after ") + after + " exited " + std::to_string(code) + ": " +
                              kelvads_[disk]->output().substr(0, 2000));
    }

    void restart_all() {
        // SHUTDOWN announces no bus change: a scan finds the disks gone.
        const auto scans = service_->port().request_rescan(adapter_);
        service_->port().wait_rescan(adapter_, scans, command_limit);
        const auto deadline = clock_type::now() + e2e::testing::hang_limit;
        while (!present_targets().empty() && clock_type::now() < deadline) std::this_thread::sleep_for(5ms);
        for (unsigned i = 0; i < kelvads_.size(); ++i) start_kelvad(i);
    }

    const settings settings_;
    report& report_;
    e2e::testing::temp_dir dir_;
    const std::string device_dir_ = dir_ / "dev";
    std::uint16_t iscsi_port_ = 0;
    std::unique_ptr<ostrel::server::host_service> service_;
    std::mutex mutex_;
    ostrel::port::adapter_id adapter_ = 0;
    bool shut_down_ = false;  // the adapter has had its SHUTDOWN
    std::vector<std::optional<std::uint8_t>> targets_;
    std::vector<std::unique_ptr<e2e::testing::child_process>> kelvads_;
};

// Commands through the port's in-process API, all in flight at once, each
// counted as it completes; a result for each, none for one that never did.
std::vector<std::optional<ostrel::port::scsi_result>> run_counted(system_under_soak& sys, report& r,
                                                                 ostrel::port::adapter_id adapter,
                                                                 const std::vector<ostrel::port::scsi_request>& requests) {
    std::vector<ostrel::port::scsi_ticket> tickets;
    for (const auto& request : requests) {
        auto calls = std::make_shared<std::atomic<int>>(0);
        ++r.submitted;
        ++r.commands;
        tickets.push_back(sys.port().submit(adapter, request, [calls, &r](const ostrel::port::scsi_result&) {
            if (calls->fetch_add(1) > 0) ++r.completed_twice;
            ++r.completed;
        }));
    }
    std::vector<std::optional<ostrel::port::scsi_result>> results;
    for (auto& ticket : tickets) {
        const auto* result = ticket.wait_for(command_limit);
        if (!result) r.violation("a command never completed");
        results.push_back(result ? std::optional(*result) : std::nullopt);
    }
    return results;
}

std::string kind_of(const ostrel::port::scsi_result& result) {
    const unsigned srb = result.srb_status & 0x3f;
    if (srb == 0x01) return "";
    if (result.scsi_status == 0x02 && result.sense.size() >= 14)
        return "check condition " + hex_byte(result.sense[2] & 0x0f) + "/" + hex_byte(result.sense[12]);
    return "srb status " + hex_byte(srb);
}

// The version the block holds when it is one the ledger allows, else a
// violation and nullopt.
std::optional<std::uint64_t> check_read(report& r, block_ledger& ledger, unsigned disk, std::uint32_t lba,
                                        std::span<const std::uint8_t> block, const char* how) {
    const std::string where = std::string(how) + ": disk " + std::to_string(disk) + " block " + std::to_string(lba);
    if (block.size() != block_size) {
        r.violation(where + " ended GOOD with " + std::to_string(block.size()) + " bytes of data");
        return std::nullopt;
    }
    auto s = read_stamp(block, disk, lba);
    if (!s) {
        std::uint32_t d = 0, l = 0;
        std::uint64_t v = 0;
        std::memcpy(&d, &block[8], 4), std::memcpy(&l, &block[12], 4), std::memcpy(&v, &block[16], 8);
        r.violation(where + " is torn, misplaced or foreign (it says disk " + std::to_string(d) + " block " +
                    std::to_string(l) + " version " + std::to_string(v) + ")");
        return std::nullopt;
    }
    if (!ledger.read_found(lba, s->version)) {
        r.violation(where + " holds version " + std::to_string(s->version) + ", not the last acknowledged");
        return std::nullopt;
    }
    r.bytes_verified += block.size();
    return s->version;
}

// Writes `depth` blocks of its own range at once, then reads them back.
void in_process_worker(system_under_soak& sys, report& r, block_ledger& ledger, unsigned disk, unsigned depth,
                       std::uint32_t first_block, std::atomic<bool>& stop, std::atomic<std::uint64_t>& versions,
                       std::uint64_t seed) {
    std::mt19937_64 random(seed);
    while (!stop) {
        auto at = sys.where(disk);
        if (!at) {
            std::this_thread::sleep_for(2ms);
            continue;
        }
        std::vector<std::uint32_t> lbas;
        while (lbas.size() < depth) {
            const std::uint32_t lba = first_block + static_cast<std::uint32_t>(random() % blocks_per_worker);
            if (std::find(lbas.begin(), lbas.end(), lba) == lbas.end()) lbas.push_back(lba);
        }
        struct sent {
            std::uint32_t lba;
            std::uint64_t version;
            ostrel::port::scsi_ticket ticket;
            std::shared_ptr<std::atomic<int>> calls;
        };
        auto submit = [&](std::uint32_t lba, bool write, std::uint64_t version) {
            ostrel::port::scsi_request request;
            request.address.target = at->second;
            request.cdb = rw10(write ? 0x2A : 0x28, lba, 1);
            if (write) request.data_out = stamped({disk, lba, version});
            else request.data_in_length = block_size;
            auto calls = std::make_shared<std::atomic<int>>(0);
            // The adapter may have just been removed: the port refuses it.
            try {
                auto ticket = sys.port().submit(at->first, request, [calls, &r](const ostrel::port::scsi_result&) {
                    if (calls->fetch_add(1) > 0) ++r.completed_twice;
                    ++r.completed;
                });
                ++r.submitted;
                ++r.commands;
                return std::optional<sent>(sent{lba, version, std::move(ticket), calls});
            } catch (const std::exception& e) {
                r.error(std::string("in-process submit refused: ") + e.what());
                return std::optional<sent>();
            }
        };
        std::vector<sent> writes;
        for (auto lba : lbas)
            if (auto w = submit(lba, true, ++versions)) writes.push_back(std::move(*w));
        for (auto& w : writes) {
            const auto* result = w.ticket.wait_for(command_limit);
            if (!result) return r.violation("a write never completed");
            const auto kind = kind_of(*result);
            if (kind.empty()) ledger.acknowledged(w.lba, w.version);
            else ledger.uncertain(w.lba, w.version), r.error("in-process write: " + kind);
        }
        std::vector<sent> reads;
        for (auto lba : lbas)
            if (auto rd = submit(lba, false, 0)) reads.push_back(std::move(*rd));
        for (auto& rd : reads) {
            const auto* result = rd.ticket.wait_for(command_limit);
            if (!result) return r.violation("a read never completed");
            const auto kind = kind_of(*result);
            if (!kind.empty()) {
                r.error("in-process read: " + kind);
                continue;
            }
            check_read(r, ledger, disk, rd.lba, result->data_in, "in-process read");
        }
    }
}

// One session at a time, one command at a time, over its own blocks.
void iscsi_worker(system_under_soak& sys, report& r, block_ledger& ledger, unsigned disk, std::uint32_t first_block,
                  std::atomic<bool>& stop, std::atomic<std::uint64_t>& versions, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    iscsi_context* c = nullptr;
    auto drop = [&] {
        if (c) iscsi_destroy_context(c);
        c = nullptr;
    };
    while (!stop) {
        if (!c) {
            auto at = sys.where(disk);
            if (!at) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            c = iscsi_create_context(initiator_name);
            iscsi_set_targetname(c, sys.target_name(at->first, at->second).c_str());
            iscsi_set_session_type(c, ISCSI_SESSION_NORMAL);
            iscsi_set_header_digest(c, random() % 2 ? ISCSI_HEADER_DIGEST_CRC32C : ISCSI_HEADER_DIGEST_NONE);
            iscsi_set_timeout(c, 20);
            iscsi_set_noautoreconnect(c, 1);
            if (iscsi_full_connect_sync(c, sys.portal().c_str(), 0) != 0) {
                r.error("iSCSI login failed");
                drop();
                std::this_thread::sleep_for(20ms);
                continue;
            }
        }
        const std::uint32_t lba = first_block + static_cast<std::uint32_t>(random() % blocks_per_worker);
        const std::uint64_t version = ++versions;
        auto data = stamped({disk, lba, version});
        ++r.iscsi_commands;
        scsi_task* t = iscsi_write10_sync(c, 0, lba, data.data(), block_size, block_size, 0, 0, 0, 0, 0);
        const bool written = t && t->status == SCSI_STATUS_GOOD;
        if (t) scsi_free_scsi_task(t);
        if (!written) {
            ledger.uncertain(lba, version);
            r.error(t ? "iSCSI write: status" : "iSCSI write: connection");
            drop();
            continue;
        }
        ledger.acknowledged(lba, version);
        ++r.iscsi_commands;
        t = iscsi_read10_sync(c, 0, lba, block_size, block_size, 0, 0, 0, 0, 0);
        if (!t || t->status != SCSI_STATUS_GOOD) {
            r.error(t ? "iSCSI read: status" : "iSCSI read: connection");
            if (t) scsi_free_scsi_task(t);
            drop();
            continue;
        }
        if (t->datain.size != static_cast<int>(block_size))
            std::fprintf(stderr, "soak: iSCSI READ GOOD with %d bytes, residual status %d, residual %zu\n",
                         t->datain.size, static_cast<int>(t->residual_status), static_cast<std::size_t>(t->residual));
        check_read(r, ledger, disk, lba, std::span<const std::uint8_t>(t->datain.data, t->datain.size), "iSCSI read");
        scsi_free_scsi_task(t);
    }
    if (c && iscsi_is_logged_in(c)) iscsi_logout_sync(c);
    drop();
}

void inject_faults(system_under_soak& sys, report& r, const settings& s, clock_type::time_point until) {
    std::mt19937_64 random(s.seed ^ 0xfa17);
    const auto started = clock_type::now();
    while (clock_type::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 1200));
        const unsigned disk = static_cast<unsigned>(random() % s.disks);
        const auto choice = s.only_fault ? *s.only_fault : random() % 10;
        std::printf("soak: %lld ms: fault %u on disk %u\n",
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - started).count()),
                    static_cast<unsigned>(choice), disk);
        std::fflush(stdout);
        switch (choice) {
        case 0:
        case 1:
        case 2: sys.kill_and_restart(disk); r.fault("SIGKILL and restart"); break;
        case 3:
        case 4: sys.interrupt_and_restart(disk); r.fault("Ctrl+C and restart"); break;
        case 5: r.fault(sys.shutdown_adapter()); break;
        case 6: sys.remove_and_add_adapter(); r.fault("adapter removed and added"); break;
        case 7:
        case 8: sys.malformed_device_frame(random); r.fault("malformed device frame"); break;
        default: sys.malformed_iscsi_pdu(random); r.fault("malformed iSCSI PDU"); break;
        }
    }
}

// The version each block written was found at, by disk and block.
using versions_seen = std::map<std::pair<unsigned, std::uint32_t>, std::uint64_t>;

// Every block written, through the disk.
versions_seen verify_through_disks(system_under_soak& sys, report& r,
                                   std::vector<std::unique_ptr<block_ledger>>& ledgers) {
    versions_seen seen;
    for (unsigned disk = 0; disk < ledgers.size(); ++disk) {
        auto at = sys.where(disk);
        if (!at) {
            r.violation("disk " + std::to_string(disk) + " is not served for the final check");
            continue;
        }
        // Neighbouring blocks are read together, several reads at once.
        std::vector<std::pair<std::uint32_t, std::uint16_t>> runs;  // first block, blocks
        for (auto lba : ledgers[disk]->written()) {
            if (!runs.empty() && runs.back().first + runs.back().second == lba &&
                runs.back().second < final_read_run_blocks)
                ++runs.back().second;
            else
                runs.emplace_back(lba, 1);
        }
        for (std::size_t first = 0; first < runs.size(); first += final_read_depth) {
            const std::vector<std::pair<std::uint32_t, std::uint16_t>> batch(
                runs.begin() + first, runs.begin() + std::min(runs.size(), first + final_read_depth));
            std::vector<ostrel::port::scsi_request> requests;
            for (auto [lba, blocks] : batch) {
                ostrel::port::scsi_request request;
                request.address.target = at->second;
                request.cdb = rw10(0x28, lba, blocks);
                request.data_in_length = std::size_t{blocks} * block_size;
                requests.push_back(std::move(request));
            }
            auto results = run_counted(sys, r, at->first, requests);
            for (std::size_t i = 0; i < batch.size(); ++i) {
                const auto& result = results[i];
                const auto [lba, blocks] = batch[i];
                if (!result) continue;
                if (!kind_of(*result).empty()) {
                    r.violation("final read of disk " + std::to_string(disk) + " failed: " + kind_of(*result));
                    continue;
                }
                if (result->data_in.size() != std::size_t{blocks} * block_size) {
                    r.violation("final read of disk " + std::to_string(disk) + " at block " + std::to_string(lba) +
                                " ended GOOD with " + std::to_string(result->data_in.size()) + " bytes for " +
                                std::to_string(blocks) + " blocks");
                    continue;
                }
                for (std::uint32_t j = 0; j < blocks; ++j) {
                    const std::span<const std::uint8_t> block(result->data_in.data() + j * block_size, block_size);
                    if (auto version = check_read(r, *ledgers[disk], disk, lba + j, block, "final read"))
                        seen[{disk, lba + j}] = *version;
                }
            }
        }
    }
    return seen;
}

// What the disks returned is what their image files hold.
void verify_images(system_under_soak& sys, report& r, const versions_seen& seen) {
    for (auto& [where, version] : seen) {
        auto bytes = e2e::testing::read_file_range(sys.image(where.first), std::uint64_t{where.second} * block_size, block_size);
        auto s = read_stamp(bytes, where.first, where.second);
        if (!s || s->version != version)
            r.violation("image of disk " + std::to_string(where.first) + ", block " + std::to_string(where.second) +
                        ": not what the disk returned");
        else
            r.bytes_verified += bytes.size();
    }
}

int run(const settings& s) {
    std::printf("soak: %lld s, %u kelvad processes, seed %llu\n", static_cast<long long>(s.duration.count()), s.disks,
                static_cast<unsigned long long>(s.seed));
    std::fflush(stdout);
    report r;
    // No process may hang: the whole run has a bound.
    std::thread([limit = s.duration + stop_limit] {
        std::this_thread::sleep_for(limit);
        std::fprintf(stderr, "VIOLATION: the soak did not end within its bound: something hung\n");
        std::_Exit(3);
    }).detach();

    // When each step began, to see where a slow run spent its time.
    const auto started = clock_type::now();
    auto phase = [started](const char* what) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - started).count();
        std::printf("soak: at %lld ms: %s\n", static_cast<long long>(ms), what);
        std::fflush(stdout);
    };
    system_under_soak sys(s, r);
    std::vector<std::unique_ptr<block_ledger>> ledgers;
    for (unsigned i = 0; i < s.disks; ++i) ledgers.push_back(std::make_unique<block_ledger>());
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> versions{0};
    std::vector<std::thread> workers;
    for (unsigned disk = 0; disk < s.disks; ++disk) {
        std::uint32_t first = 0;
        for (unsigned depth : in_process_depths) {
            workers.emplace_back(in_process_worker, std::ref(sys), std::ref(r), std::ref(*ledgers[disk]), disk, depth, first,
                                 std::ref(stop), std::ref(versions), s.seed + workers.size());
            first += blocks_per_worker;
        }
        workers.emplace_back(iscsi_worker, std::ref(sys), std::ref(r), std::ref(*ledgers[disk]), disk, iscsi_first_block,
                             std::ref(stop), std::ref(versions), s.seed + workers.size());
    }
    inject_faults(sys, r, s, clock_type::now() + s.duration);
    stop = true;
    phase("faults over, waiting for the initiators");
    for (auto& w : workers) w.join();
    phase("verifying through the disks");
    const auto seen = verify_through_disks(sys, r, ledgers);
    phase("stopping every kelvad with Ctrl+C");
    sys.stop_kelvads();
    phase("verifying the image files");
    verify_images(sys, r, seen);
    phase("stopping the host");
    sys.stop_host();
    phase("done");
    if (r.completed != r.submitted) r.violation("not every command completed");
    if (r.completed_twice != 0) r.violation("a command completed twice");
    r.print();
    return r.clean() ? 0 : 1;
}

}  // namespace
}  // namespace ostrel::soak::testing

int main(int argc, char** argv) {
    ostrel::soak::testing::settings s;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const auto value = std::strtoull(argv[i + 1], nullptr, 10);
        if (option == "--duration") s.duration = std::chrono::seconds(value);
        else if (option == "--disks") s.disks = static_cast<unsigned>(std::max<unsigned long long>(1, value));
        else if (option == "--seed") s.seed = value;
        else if (option == "--only-fault") s.only_fault = static_cast<unsigned>(value);
        else {
            std::fprintf(stderr, "usage: %s [--duration SECONDS] [--disks N] [--seed N] [--only-fault N]\n", argv[0]);
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    return ostrel::soak::testing::run(s);
}
