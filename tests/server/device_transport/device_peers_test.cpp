// What a hostile local peer of the device sockets can make ostrel-host do:
// a refused peer is answered at once and holds nothing; an admitted one
// that never sends its open is let go at the open time limit; connections
// beyond the bound are refused at once and logged while the host serves on;
// a frame header that announces a large payload costs memory only as the
// payload arrives; ended connections give back their descriptors soon; a
// client that reads no replies holds a bounded share of the host, its frames
// waiting in its ring; an allocation that fails ends only its connection;
// idle connections give way to a new peer when the slots are full.
#include <gtest/gtest.h>

#include <grp.h>
#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OSTREL_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OSTREL_SANITIZER_ALLOCATOR 1
#endif
#endif
#if OSTREL_SANITIZER_ALLOCATOR
// The sanitizers' allocator interface (g++ ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "platform/transport/device_frames.h"
#include "platform/transport/shared_mapping.h"
#include "protocol/ostrel_protocol.h"
#include "tests/e2e/child_process.h"
#include "tests/e2e/raw_ring_client.h"
#include "tests/e2e/served_host.h"

namespace ostrel::server::testing {

namespace e2e = ostrel::e2e::testing;

namespace {

using namespace std::chrono_literals;
using e2e::spawn_options;
using clock_type = std::chrono::steady_clock;
namespace proto = ostrel_protocol;

constexpr std::uint32_t status_success = 0;
constexpr std::uint32_t status_access_denied = 0xC0000022u;
constexpr std::uint32_t status_insufficient_resources = 0xC000009Au;

const std::string first_interface = "/{3d64181a-9697-4e38-908e-2fa01c85e437}/ROOT#OSTREL#0000";

// A service request the driver answers at once, and with an error: an
// operation it does not know. Its frame is 32 bytes, its reply 32.
const std::vector<std::uint8_t>& unknown_operation_record() {
    static const std::vector<std::uint8_t> record = [] {
        std::vector<std::uint8_t> bytes(proto::minimum_input, 0);
        const std::uint32_t unknown_operation = 0x00079999;
        std::memcpy(bytes.data(), &unknown_operation, sizeof unknown_operation);
        return bytes;
    }();
    return record;
}

// One request on `client` and its reply, which must name it: the host serves
// the connection.
void expect_served(e2e::raw_ring_client& client, std::uint64_t id) {
    ASSERT_TRUE(client.send_request(id, unknown_operation_record(), 0, proto::service_ioctl));
    ostrel::transport::device_frames::reply_header reply{};
    ASSERT_TRUE(client.receive(&reply, sizeof reply)) << "no reply to request " << id;
    EXPECT_EQ(reply.id, id);
    EXPECT_EQ(reply.output_length, 0u);
}

// A /proc/PID/status field in kB, in bytes.
std::size_t status_bytes(pid_t process, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(process) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field + ":", 0) == 0) return std::strtoull(line.c_str() + field.size() + 1, nullptr, 10) * 1024;
    return 0;
}


bool send_open(int fd) {
    const ostrel::transport::device_frames::open_header open{ostrel::transport::device_frames::open_magic, 0xC0000000u, 0, 0};
    return send(fd, &open, sizeof open, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof open);
}

// The open's reply, when one comes by the deadline (the rings' descriptor,
// if any, closed at once).
std::optional<ostrel::transport::device_frames::reply_header> open_reply(int fd, clock_type::time_point deadline) {
    pollfd watched{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    if (left.count() <= 0 || poll(&watched, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    ostrel::transport::device_frames::reply_header reply{};
    int rings = -1;
    if (!ostrel::transport::shared_rings::receive_with_descriptor(fd, &reply, sizeof reply, rings)) return std::nullopt;
    if (rings >= 0) close(rings);
    return reply;
}

// True when the host closes its end by the deadline (whatever it sent first).
bool ended_by_host(int fd, clock_type::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0) return false;
        pollfd watched{fd, POLLIN, 0};
        if (poll(&watched, 1, static_cast<int>(left.count())) <= 0) continue;
        char bytes[64];
        const ssize_t got = recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
}

// ostrel-host as a child on a fresh device directory, with `extra` options.
struct host_process {
    e2e::temp_dir dir;
    const std::string device_dir = dir / "dev";
    const std::string device = device_dir + first_interface;
    std::unique_ptr<e2e::child_process> host;

    void start(std::vector<std::string> extra, spawn_options options = {}, const std::string& program = OSTREL_HOST_PROGRAM) {
        std::vector<std::string> arguments{"--device-dir", device_dir, "--no-iscsi"};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        options.stderr_path = dir / "host.err";
        host = std::make_unique<e2e::child_process>(program, arguments, options);
        ASSERT_TRUE(host->wait_for_output("ostrel-host: serving")) << errors();
    }
    std::string errors() const { return e2e::read_file(dir / "host.err"); }
    void stop() {
        ASSERT_TRUE(host->running()) << errors();
        host->signal(SIGINT);
        EXPECT_EQ(host->wait_exit(), 0) << errors();
    }
};

// An admitted peer that connects and sends less than its open holds a
// thread and descriptors; it gets the open time limit and no more. One that
// opens at once is served.
TEST(DevicePeers, APeerThatDoesNotSendItsOpenInTimeIsLetGo) {
    host_process served;
    ASSERT_NO_FATAL_FAILURE(served.start({"--device-open-timeout", "300ms"}));
    struct row {
        const char* what;
        std::size_t open_bytes_sent;
        bool served;
    } rows[] = {
        {"silent", 0, false},
        {"half an open", sizeof(ostrel::transport::device_frames::open_header) / 2, false},
        {"all of its open", sizeof(ostrel::transport::device_frames::open_header), true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const int fd = e2e::connect_unix(served.device);
        ASSERT_GE(fd, 0);
        const ostrel::transport::device_frames::open_header open{ostrel::transport::device_frames::open_magic, 0xC0000000u, 0, 0};
        ASSERT_EQ(send(fd, &open, r.open_bytes_sent, MSG_NOSIGNAL), static_cast<ssize_t>(r.open_bytes_sent));
        const auto deadline = clock_type::now() + e2e::hang_limit;
        if (r.served) {
            auto reply = open_reply(fd, deadline);
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, status_success);
            // Served past the open's limit: it bounds the open alone.
            std::this_thread::sleep_for(600ms);
            pollfd watched{fd, POLLIN, 0};
            EXPECT_EQ(poll(&watched, 1, 0), 0) << "the host ended a connection that had opened";
        } else {
            EXPECT_TRUE(ended_by_host(fd, deadline));
        }
        close(fd);
    }
    served.stop();
}

// With the bound reached by connections that have sent requests, a new peer
// is answered "insufficient resources" at once; the log says so once, not
// once a peer; a connection that ends makes room, and the host says how
// many it refused meanwhile.
TEST(DevicePeers, ConnectionsBeyondTheBoundAreRefusedAtOnceAndTheHostServesOn) {
    constexpr unsigned bound = 3;
    host_process served;
    ASSERT_NO_FATAL_FAILURE(served.start({"--max-device-connections", std::to_string(bound), "--device-open-timeout", "3600"}));
    // Each has sent a request: none is idle, none gives way.
    std::vector<std::unique_ptr<e2e::raw_ring_client>> holding;
    for (unsigned i = 0; i < bound; ++i) {
        holding.push_back(std::make_unique<e2e::raw_ring_client>(served.device));
        ASSERT_TRUE(holding.back()->open());
        ASSERT_NO_FATAL_FAILURE(expect_served(*holding.back(), 1));
    }
    for (int refused = 0; refused < 2; ++refused) {
        SCOPED_TRACE("refused peer " + std::to_string(refused));
        const int fd = e2e::connect_unix(served.device);
        ASSERT_GE(fd, 0);
        send_open(fd);
        auto reply = open_reply(fd, clock_type::now() + e2e::hang_limit);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, status_insufficient_resources);
        EXPECT_TRUE(ended_by_host(fd, clock_type::now() + e2e::hang_limit));
        close(fd);
    }
    holding.pop_back();
    // The host hears of the end on that connection's own thread: a new peer
    // finds the room soon after.
    std::optional<std::uint32_t> status;
    for (auto until = clock_type::now() + e2e::hang_limit; clock_type::now() < until;) {
        const int fd = e2e::connect_unix(served.device);
        send_open(fd);
        auto reply = open_reply(fd, until);
        close(fd);
        status = reply ? std::optional(reply->status) : std::nullopt;
        if (status != status_insufficient_resources) break;
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(status, status_success);
    for (auto& client : holding) ASSERT_NO_FATAL_FAILURE(expect_served(*client, 2));
    holding.clear();
    served.stop();
    const std::string errors = served.errors(), output = served.host->output();
    const std::string at_bound = "device connections at their bound of 3";
    ASSERT_NE(errors.find(at_bound), std::string::npos) << errors;
    EXPECT_EQ(errors.find(at_bound, errors.find(at_bound) + 1), std::string::npos) << "logged once: " << errors;
    EXPECT_NE(output.find("device connections below their bound again; "), std::string::npos) << output;
}

// A peer the host does not admit is answered without a word from it, and
// closed: it holds no connection, so that many of them lock nobody out. The
// host runs as an unprivileged account; that account's own peers reach it
// (they own its sockets) and are refused by their credentials.
TEST(DevicePeers, ARefusedPeerIsAnsweredAtOnceAndHoldsNothing) {
    auto account = e2e::unprivileged_account();
    if (!account || geteuid() != 0) GTEST_SKIP() << "needs root and an unprivileged account";
    host_process served;
    ASSERT_EQ(chmod(served.dir.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(served.device_dir.c_str(), 0755), 0);
    ASSERT_EQ(chown(served.device_dir.c_str(), account->first, account->second), 0);
    spawn_options as_account;
    as_account.user = account->first;
    as_account.group = account->second;
    ASSERT_NO_FATAL_FAILURE(served.start({"--max-device-connections", "1", "--device-open-timeout", "3600"}, as_account,
                                         e2e::runnable_copy(served.dir, OSTREL_HOST_PROGRAM)));

    // Each refused peer stays connected and sends nothing, in a child of its
    // own; it exits 0 once it has its answer and the end.
    constexpr int refused_peers = 8;
    std::vector<pid_t> peers;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    for (int i = 0; i < refused_peers; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            close(go[1]);  // the test's end alone: its close is the go
            if (setgroups(0, nullptr) != 0 || setgid(account->second) != 0 || setuid(account->first) != 0) _exit(10);
            const int fd = e2e::connect_unix(served.device);
            if (fd < 0) _exit(11);
            auto reply = open_reply(fd, clock_type::now() + e2e::hang_limit);
            if (!reply) _exit(12);
            if (reply->status != status_access_denied) _exit(13);
            if (!ended_by_host(fd, clock_type::now() + e2e::hang_limit)) _exit(14);
            // Still connected on its side until the test has been served.
            char byte;
            [[maybe_unused]] ssize_t got = read(go[0], &byte, 1);
            _exit(0);
        }
        ASSERT_GT(child, 0);
        peers.push_back(child);
    }
    close(go[0]);
    // An admitted peer (root) gets the one connection the bound allows.
    const int fd = e2e::connect_unix(served.device);
    ASSERT_GE(fd, 0);
    send_open(fd);
    auto reply = open_reply(fd, clock_type::now() + e2e::hang_limit);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, status_success);
    close(go[1]);
    for (pid_t peer : peers) {
        int status = 0;
        waitpid(peer, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "refused peer: exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    close(fd);
    served.stop();
}

std::size_t open_descriptors(pid_t process) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(process) + "/fd"))
        ++count;
    return count;
}

// Connections that end give back what they held (their socket, their
// wake-up descriptor, their rings) soon, not when the next peer comes.
TEST(DevicePeers, EndedConnectionsGiveBackTheirDescriptorsWithoutANewPeer) {
    host_process served;
    ASSERT_NO_FATAL_FAILURE(served.start({}));
    const pid_t host = served.host->pid();
    const std::size_t before = open_descriptors(host);
    constexpr int peers = 10;
    std::vector<int> opened;
    for (int i = 0; i < peers; ++i) {
        const int fd = e2e::connect_unix(served.device);
        ASSERT_GE(fd, 0);
        send_open(fd);
        auto reply = open_reply(fd, clock_type::now() + e2e::hang_limit);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, status_success);
        opened.push_back(fd);
    }
    EXPECT_GE(open_descriptors(host), before + peers);
    for (int fd : opened) close(fd);
    bool given_back = false;
    for (auto until = clock_type::now() + e2e::hang_limit; !given_back && clock_type::now() < until;
         std::this_thread::sleep_for(20ms))
        given_back = open_descriptors(host) <= before;
    EXPECT_TRUE(given_back) << open_descriptors(host) << " descriptors open, " << before << " before the peers came";
    served.stop();
}

std::size_t allocated_bytes() {
#if OSTREL_SANITIZER_ALLOCATOR
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// One header that announces a payload of 64 MiB, then its first MiB: the
// host holds room for what came, not for what was announced. The frame,
// once whole, is served, and so is the next one.
TEST(DevicePeers, AnAnnouncedPayloadCostsMemoryOnlyAsItArrives) {
    e2e::temp_dir dir;
    e2e::served_host::settings settings;
    settings.automatic_rescan = false;
    e2e::served_host host(dir / "dev", settings);
    ASSERT_EQ(host.interface_paths().size(), 1u);
    e2e::raw_ring_client client(host.interface_paths().front());
    ASSERT_TRUE(client.open());

    constexpr std::uint32_t announced = 64u << 20;
    constexpr std::size_t first_part = 1u << 20;
    constexpr std::size_t most_held_for_the_part = 16u << 20;  // a quarter of what was announced
    std::vector<std::uint8_t> payload(announced, 0x5A);
    const std::uint32_t unknown_operation = 0x00079999;
    std::memcpy(payload.data(), &unknown_operation, sizeof unknown_operation);
    const ostrel::transport::device_frames::request_header header{ostrel::transport::device_frames::request_magic, proto::service_ioctl, 1, announced, 0};

    const std::size_t before = allocated_bytes();
    ASSERT_TRUE(client.write_bytes(&header, sizeof header));
    ASSERT_TRUE(client.write_bytes(payload.data(), first_part));
    // The host has taken the part only once it has looked at the header.
    const std::uint64_t taken = sizeof header + first_part;
    for (auto until = clock_type::now() + e2e::hang_limit;
         client.control().requests.read.load() != taken && clock_type::now() < until;)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(client.control().requests.read.load(), taken);
    const std::size_t after = allocated_bytes();
    EXPECT_LT(after > before ? after - before : 0, most_held_for_the_part)
        << "held " << (after - before) << " bytes for " << taken << " that came";

    ASSERT_TRUE(client.write_bytes(payload.data() + first_part, payload.size() - first_part));
    ostrel::transport::device_frames::reply_header reply{};
    ASSERT_TRUE(client.receive(&reply, sizeof reply));
    EXPECT_EQ(reply.id, 1u);
    EXPECT_NE(reply.status, status_success) << "an unknown operation";
    std::vector<std::uint8_t> output(reply.output_length);
    ASSERT_TRUE(client.receive(output.data(), output.size()));

    proto::client_request record{};
    record.operation = proto::attach;
    std::vector<std::uint8_t> attach(sizeof record);
    std::memcpy(attach.data(), &record, sizeof record);
    ASSERT_TRUE(client.send_request(2, attach, 0, proto::service_ioctl));
    ASSERT_TRUE(client.receive(&reply, sizeof reply));
    EXPECT_EQ(reply.id, 2u);
    EXPECT_EQ(reply.status, status_success);
}

// The slots full of peers that have sent no request (some not even their
// open): a new peer is served, the oldest idle one giving way; one that has
// sent a request keeps its slot, and with no idle one left the next peer is
// refused as before.
TEST(DevicePeers, AnIdleConnectionGivesWayToANewPeerWhenTheSlotsAreFull) {
    struct row {
        const char* what;
        bool idle_ones_open;  // they sent their open, and nothing since
    } rows[] = {{"idle before their open", false}, {"idle after their open", true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        host_process served;
        ASSERT_NO_FATAL_FAILURE(
            served.start({"--max-device-connections", "3", "--device-open-timeout", "3600"}));
        e2e::raw_ring_client active(served.device);
        ASSERT_TRUE(active.open());
        ASSERT_NO_FATAL_FAILURE(expect_served(active, 1));
        // Connections are accepted in order: the idle ones hold their
        // slots by the time a later peer's open is answered.
        std::vector<std::unique_ptr<e2e::raw_ring_client>> idle;
        for (int i = 0; i < 2; ++i) {
            idle.push_back(std::make_unique<e2e::raw_ring_client>(served.device));
            ASSERT_GE(idle.back()->socket(), 0);
            if (r.idle_ones_open) {
                ASSERT_TRUE(idle.back()->open());
            }
        }
        std::vector<std::unique_ptr<e2e::raw_ring_client>> newcomers;
        for (std::size_t newcomer = 0; newcomer < idle.size(); ++newcomer) {
            SCOPED_TRACE("newcomer " + std::to_string(newcomer));
            newcomers.push_back(std::make_unique<e2e::raw_ring_client>(served.device));
            ASSERT_TRUE(newcomers.back()->open()) << "the host refused a new peer while idle ones held the slots";
            ASSERT_NO_FATAL_FAILURE(expect_served(*newcomers.back(), 7));
            // The oldest idle peer gave way: the host ended it.
            if (r.idle_ones_open) {
                EXPECT_TRUE(idle[newcomer]->ended_by_host());
            } else {
                EXPECT_TRUE(ended_by_host(idle[newcomer]->socket(), clock_type::now() + e2e::hang_limit));
            }
        }
        // Every slot now holds a connection that has sent a request.
        e2e::raw_ring_client refused(served.device);
        EXPECT_FALSE(refused.open()) << "a connection that had sent a request gave way";
        for (auto& client : newcomers) ASSERT_NO_FATAL_FAILURE(expect_served(*client, 8));
        ASSERT_NO_FATAL_FAILURE(expect_served(active, 2));
        served.stop();
        const std::string errors = served.errors();
        EXPECT_NE(errors.find("the oldest idle one gives way"), std::string::npos) << errors;
    }
}

// A client that floods frames and reads no replies: once its reply ring is
// full the host takes its frames only while what is in flight is below the
// bounds (here 64 requests and 16 MiB); the rest wait in the client's ring.
// Each frame announces 1 MiB of output, which the host's system buffer
// holds (zeroed) while the request is in flight: without the bound the host
// grows by 1 MiB a frame. Another client is served meanwhile, and once the
// flooder reads again every frame it sent is answered, once.
TEST(DevicePeers, AClientThatReadsNoRepliesHoldsABoundedShareOfTheHost) {
    host_process served;
    ASSERT_NO_FATAL_FAILURE(served.start({"--max-device-requests", "64", "--max-device-request-mib", "16"}));
    const pid_t host = served.host->pid();
    e2e::raw_ring_client flooder(served.device);
    ASSERT_TRUE(flooder.open());

    // Small frames with no output first: their replies fill the reply ring.
    constexpr std::size_t reply_size = sizeof(ostrel::transport::device_frames::reply_header);
    constexpr std::uint64_t fillers = ostrel::transport::shared_rings::ring_capacity / reply_size;
    constexpr std::uint64_t heavy = 400;
    constexpr std::uint32_t announced_output = 1u << 20;
    constexpr std::size_t most_growth = 96u << 20;  // the 16 MiB bound, one frame beyond, and slack
    const auto& record = unknown_operation_record();
    const std::size_t frame_size = sizeof(ostrel::transport::device_frames::request_header) + record.size();
    std::vector<std::uint8_t> frames((fillers + heavy) * frame_size);
    for (std::uint64_t i = 0; i < fillers + heavy; ++i) {
        const ostrel::transport::device_frames::request_header header{ostrel::transport::device_frames::request_magic, proto::service_ioctl, i + 1,
                                                   static_cast<std::uint32_t>(record.size()),
                                                   i < fillers ? 0 : announced_output};
        std::memcpy(frames.data() + i * frame_size, &header, sizeof header);
        std::memcpy(frames.data() + i * frame_size + sizeof header, record.data(), record.size());
    }
    const std::size_t before = status_bytes(host, "VmRSS");
    ASSERT_TRUE(flooder.write_bytes(frames.data(), frames.size()));
    for (auto until = clock_type::now() + e2e::hang_limit;
         flooder.control().replies.written.load() < ostrel::transport::shared_rings::ring_capacity && clock_type::now() < until;)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(flooder.control().replies.written.load(), ostrel::transport::shared_rings::ring_capacity) << "the reply ring never filled";
    // What must not happen (the host growing with each frame) is watched
    // for a bounded while: 2 s, far longer than the host takes to zero 400 MiB.
    std::size_t most = 0;
    for (auto until = clock_type::now() + 2s; clock_type::now() < until; std::this_thread::sleep_for(20ms))
        most = std::max(most, status_bytes(host, "VmRSS"));
    EXPECT_LT(most > before ? most - before : 0, most_growth)
        << "the host grew from " << before << " to " << most << " bytes";

    e2e::raw_ring_client other(served.device);
    ASSERT_TRUE(other.open());
    ASSERT_NO_FATAL_FAILURE(expect_served(other, 1));

    // Reading again: every frame is answered, once.
    std::vector<bool> answered(fillers + heavy + 1, false);
    for (std::uint64_t i = 0; i < fillers + heavy; ++i) {
        ostrel::transport::device_frames::reply_header reply{};
        ASSERT_TRUE(flooder.receive(&reply, sizeof reply)) << i << " replies of " << fillers + heavy;
        ASSERT_EQ(reply.magic, ostrel::transport::device_frames::reply_magic);
        ASSERT_TRUE(reply.id >= 1 && reply.id <= fillers + heavy && !answered[reply.id]) << "reply to " << reply.id;
        answered[reply.id] = true;
        std::vector<std::uint8_t> output(reply.output_length);
        ASSERT_TRUE(flooder.receive(output.data(), output.size()));
    }
    ASSERT_NO_FATAL_FAILURE(expect_served(flooder, fillers + heavy + 1));
    served.stop();
}

// Under an address-space limit a frame whose system buffer cannot be had
// (an announced output, or an input that keeps arriving) ends only its
// connection, with a line in the log; the host serves another client.
TEST(DevicePeers, AnAllocationThatFailsEndsOnlyItsConnection) {
    struct row {
        const char* what;
        std::uint32_t input_length;
        std::uint32_t output_length;
    } rows[] = {
        {"an announced output", static_cast<std::uint32_t>(proto::minimum_input), ostrel::transport::device_frames::max_payload},
        {"an arriving input", ostrel::transport::device_frames::max_payload, 0},
    };
    constexpr const char* out_of_memory_line = "device connection ended: out of memory";
#if OSTREL_SANITIZER_ALLOCATOR
    GTEST_SKIP() << "the sanitizers' operator new reports a failed mapping and aborts; it never throws";
#endif
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        host_process served;
        // One malloc arena: the host's address space then grows by what it
        // asks for, not by the arenas that its threads happen to create.
        spawn_options one_arena;
        one_arena.environment["MALLOC_ARENA_MAX"] = "1";
        ASSERT_NO_FATAL_FAILURE(served.start({}, one_arena));
        const pid_t host = served.host->pid();
        e2e::raw_ring_client hungry(served.device);
        ASSERT_TRUE(hungry.open()) << served.errors();
        // Room for threads and small allocations, not for a frame's buffer.
        // Set once the hungry connection has its thread and rings: a host
        // still starting its threads would otherwise meet the limit first.
        const rlimit limit{status_bytes(host, "VmSize") + (128u << 20), RLIM_INFINITY};
        ASSERT_EQ(prlimit(host, RLIMIT_AS, &limit, nullptr), 0) << std::strerror(errno);
        const ostrel::transport::device_frames::request_header header{ostrel::transport::device_frames::request_magic, proto::service_ioctl, 1,
                                                   r.input_length, r.output_length};
        ASSERT_TRUE(hungry.write_bytes(&header, sizeof header));
        std::vector<std::uint8_t> input(r.input_length, 0);
        if (!input.empty()) std::memcpy(input.data(), unknown_operation_record().data(), proto::minimum_input);
        // The host stops reading once it ends the connection.
        [[maybe_unused]] const bool all_sent = hungry.write_bytes(input.data(), input.size());
        EXPECT_TRUE(hungry.ended_by_host());
        // The line is logged once the connection has let go of its buffers:
        // until then the next client would meet the same limit.
        const auto logged_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (served.errors().find(out_of_memory_line) == std::string::npos &&
               std::chrono::steady_clock::now() < logged_by)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));

        ASSERT_TRUE(served.host->running()) << served.errors();
        e2e::raw_ring_client other(served.device);
        ASSERT_TRUE(other.open()) << served.errors();
        ASSERT_NO_FATAL_FAILURE(expect_served(other, 1));
        served.stop();
        const std::string errors = served.errors();
        EXPECT_NE(errors.find(out_of_memory_line), std::string::npos) << errors;
    }
}

}  // namespace

}  // namespace ostrel::server::testing
