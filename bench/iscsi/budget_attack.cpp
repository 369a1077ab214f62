// Attacks on the front end's budgets, run against a front end in this
// process with the RAM-disk backend of the tests, each reporting what it
// did to a legitimate peer or to this process's memory:
//   budget_attack writes   GOOD and TASK SET FULL of one session's 4 KiB
//                          writes (QD1) over 10 s, alone and while 16 sessions
//                          announce 8 WRITEs of 16 MiB each and trickle 4 KiB
//                          a write every 5 s
//   budget_attack reads    RSS growth while one session sends 72 READs of
//                          16 MiB and never reads, sampled for 10 s (the
//                          port holds the reads until the last one that
//                          reaches it has come, or for 2 s), then how long
//                          until its connection ends; with "trickle" it
//                          reads 4 KiB every 5 s; with "stop" the front end
//                          is stopped after the 10 s, and that is timed
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "iscsi/byte_order.h"
#include "iscsi/iscsi_target.h"
#include "tests/iscsi/ram_disk_backend.h"
#include "tests/iscsi/raw_initiator.h"

namespace {

using namespace ostrel::iscsi;
using namespace ostrel::iscsi::testing;
using namespace std::chrono_literals;

constexpr auto window = 10s;
constexpr std::uint32_t big = 16 * 1024 * 1024;
constexpr std::uint32_t block = 4096;

std::vector<std::uint8_t> rw10(std::uint8_t op, std::uint32_t lba, std::uint16_t blocks) {
    std::vector<std::uint8_t> c(10, 0);
    c[0] = op;
    store_be32(&c[2], lba);
    store_be16(&c[7], blocks);
    return c;
}

long rss_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

struct counts {
    unsigned good = 0, task_set_full = 0, other = 0;
};

// QD1 4 KiB writes with immediate data for the window.
counts legitimate_writes(std::uint16_t port, const std::string& target) {
    raw_initiator s(port);
    s.login(target, {{"ImmediateData", "Yes"}, {"InitialR2T", "Yes"}});
    counts c;
    std::vector<std::uint8_t> data(block, 0x5a);
    const auto end = std::chrono::steady_clock::now() + window;
    for (std::uint32_t itt = 1; std::chrono::steady_clock::now() < end; ++itt) {
        s.send(s.scsi_command(itt, rw10(0x2a, itt % 1024, 1), block, false, true), data);
        auto r = s.receive(30s);
        if (!r) break;
        if (r->header.op() != opcode::scsi_response) {
            ++c.other;
            continue;
        }
        const auto status = r->header.get(scsi_response_fields::status);
        if (status == 0) ++c.good;
        else if (status == 0x28) ++c.task_set_full;
        else ++c.other;
    }
    return c;
}

int writes(std::uint16_t port, const std::string& target) {
    const counts alone = legitimate_writes(port, target);
    std::printf("unattacked: %u GOOD, %u TASK SET FULL, %u other in 10 s\n", alone.good, alone.task_set_full,
                alone.other);

    std::atomic<bool> stop{false};
    std::vector<std::thread> attackers;
    for (int a = 0; a < 16; ++a) {
        attackers.emplace_back([&, a] {
            raw_initiator s(port);
            s.login(target, {{"ImmediateData", "No"}, {"InitialR2T", "Yes"}, {"MaxBurstLength", "16777215"}});
            std::map<std::uint32_t, std::uint32_t> ttt_of;  // itt to the TTT of its R2T
            for (std::uint32_t i = 0; i < 8; ++i)
                s.send(s.scsi_command(0x100 + i, rw10(0x2a, 8192 + 4096 * (a % 8), 4096), big, false, true));
            std::vector<std::uint8_t> piece(block, 0xa5);
            std::map<std::uint32_t, std::uint32_t> sent;
            while (!stop) {
                // R2Ts that came; then 4 KiB for each write that has one.
                for (;;) {
                    if (!s.wait_readable(0ms)) break;
                    auto in = s.receive(1s);
                    if (!in) return;
                    if (in->header.op() == opcode::ready_to_transfer)
                        ttt_of[in->header.get(common_fields::initiator_task_tag)] =
                            in->header.get(r2t_fields::target_transfer_tag);
                }
                for (auto& [itt, ttt] : ttt_of) {
                    pdu_header h(opcode::data_out);
                    h.set(common_fields::initiator_task_tag, itt);
                    h.set(data_out_fields::target_transfer_tag, ttt);
                    h.set(data_out_fields::data_sn, sent[itt]);
                    h.set(data_out_fields::buffer_offset, sent[itt] * block);
                    s.send(h, piece);
                    ++sent[itt];
                }
                for (int i = 0; i < 50 && !stop; ++i) std::this_thread::sleep_for(100ms);
            }
        });
    }
    std::this_thread::sleep_for(1s);  // the attack is in place
    const counts attacked = legitimate_writes(port, target);
    std::printf("attacked:   %u GOOD, %u TASK SET FULL, %u other in 10 s\n", attacked.good, attacked.task_set_full,
                attacked.other);
    stop = true;
    for (auto& t : attackers) t.join();
    return 0;
}

int reads(ram_disk_backend& backend, iscsi_target& front_end, bool trickle, bool then_stop) {
    const std::uint16_t port = front_end.bound_address().port;
    const std::string target = front_end.target_name({0, 0});
    raw_initiator s(port);
    s.login(target, {{"MaxRecvDataSegmentLength", "262144"}, {"MaxBurstLength", "16777215"}});
    const long before = rss_kib();
    backend.hold_commands(true);
    for (std::uint32_t i = 0; i < 72; ++i) s.send(s.scsi_command(0x200 + i, rw10(0x28, 0, 4096), big, true, false));
    // As a port slower than the peer: every read that may go to it is there
    // before the first one's data comes back (64 is the CmdSN window).
    backend.wait_for_held(64, 2s);
    const std::size_t at_port = backend.held_count();
    backend.hold_commands(false);
    backend.release_held();
    long peak = before;
    const auto end = std::chrono::steady_clock::now() + window;
    const auto began = std::chrono::steady_clock::now();
    auto next_trickle = began;
    auto pass = [&] {
        std::this_thread::sleep_for(250ms);
        peak = std::max(peak, rss_kib());
        if (trickle && std::chrono::steady_clock::now() >= next_trickle) {
            s.read_and_drop(block, 0ms);
            next_trickle += 5s;
        }
    };
    while (std::chrono::steady_clock::now() < end) pass();
    if (then_stop) {
        const auto stopping = std::chrono::steady_clock::now();
        front_end.stop();
        std::printf("stop: %.1f s with the slow reader %s\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count(),
                    trickle ? "trickling" : "reading nothing");
        return 0;
    }
    while (front_end.session_count({0, 0}) > 0 && std::chrono::steady_clock::now() - began < 200s) pass();
    std::printf("slow reader %s: its connection ended after %.0f s\n", trickle ? "trickling" : "reading nothing",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    std::printf("slow reader: RSS %+ld MiB at its peak over 10 s (from %ld MiB); %zu reads at the port at once, "
                "%llu in all\n",
                (peak - before) / 1024, before / 1024, at_port, static_cast<unsigned long long>(backend.commands_seen()));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    const bool trickle = argc > 2 && std::string(argv[2]) == "trickle";
    const bool then_stop = argc > 3 && std::string(argv[3]) == "stop";
    if (what != "writes" && what != "reads") {
        std::fprintf(stderr, "usage: budget_attack writes | reads [still|trickle [stop]]\n");
        return 2;
    }
    ram_disk_backend backend;
    backend.add_disk({0, 0});
    target_options o;
    o.portal = {"127.0.0.1", 0};
    iscsi_target target(backend, o);
    target.start();
    const std::uint16_t port = target.bound_address().port;
    const std::string name = target.target_name({0, 0});
    return what == "writes" ? writes(port, name) : reads(backend, target, trickle, then_stop);
}
