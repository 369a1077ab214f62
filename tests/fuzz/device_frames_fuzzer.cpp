// The device transport's frame parser, host end, with the ostrel driver
// loaded: one connection over a socket pair, as the acceptor hands it over,
// and a client that opens (or botches its open), then writes frames into the
// request ring cut at any byte (well-formed requests of the driver's service
// operations and of other codes, malformed headers, a frame left unfinished)
// while commands arrive at the adapter from the port's side, and ends by
// closing its handle or by vanishing.
//
// After every input:
// - the host never answers what it was not asked: each reply names a
//   well-formed request sent before the first malformed frame, once, with
//   no more output than that request allowed, and the open's reply is the
//   only one on the socket;
// - a malformed frame or a botched open ends the connection;
// - a client that closes its handle and reads to the end gets exactly one
//   reply for each of those requests;
// - the connection ends within a bound, every command submitted at the port
//   completes exactly once, and the driver unloads with no pool block of
//   its tag left.
#include <fuzzer/FuzzedDataProvider.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "driver/ostrel_driver.h"
#include "net/peer_admission.h"
#include "platform/kernel/linux/kernel_control.h"
#include "platform/port/port_host.h"
#include "platform/transport/device_frames.h"
#include "platform/transport/shared_mapping.h"
#include "server/device_transport/device_connection.h"
#include "server/device_transport/device_transport.h"
#include "tests/driver/driver_pool_tag.h"
#include "tests/driver/protocol_records.h"
#include "tests/fuzz/fuzz_check.h"

namespace {

namespace protocol = ostrel_protocol;
using namespace ostrel::port;
using ostrel::server::device_transport::device_connection;
using ostrel::server::device_transport::transport_options;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr std::size_t max_operations = 40;
constexpr std::uint8_t max_target = 2;
constexpr std::uint32_t most_output = 70000;
constexpr std::uint32_t most_input = 70000;
constexpr auto end_bound = 20s;
constexpr auto open_timeout = 2000ms;
using ostrel::driver::testing::driver_pool_tag;

struct sent_request {
    std::uint32_t output_length = 0;
    bool fetch = false;
    int replies = 0;
};

struct port_command {
    scsi_ticket ticket;
    std::shared_ptr<std::atomic<int>> completions = std::make_shared<std::atomic<int>>(0);
};

class frame_client {
public:
    frame_client(FuzzedDataProvider& in, port_host& host, adapter_id adapter, int socket)
        : in_(in), host_(host), adapter_(adapter), socket_(socket) {}

    // False: the open did not succeed (and the host must end the connection).
    bool open();
    void play();
    // The client's end: a closed handle read to the end, or a vanished client.
    void finish();
    void check_commands_completed_once() const;

private:
    void send_frame(const ostrel::transport::device_frames::request_header& header, const std::vector<std::uint8_t>& input);
    void well_formed_request();
    void malformed_frame();
    void unfinished_frame();
    void submit_command();
    std::vector<std::uint8_t> service_input(bool& fetch);
    // Writes into the request ring in pieces of the input's choosing, taking
    // replies while it waits for room.
    void write_bytes(const std::uint8_t* data, std::size_t size);
    void take_replies();
    bool wait_for_host(clock_type::time_point deadline);
    bool host_ended();

    FuzzedDataProvider& in_;
    port_host& host_;
    adapter_id adapter_;
    int socket_;
    ostrel::transport::shared_rings::mapping rings_;
    ostrel::transport::shared_rings::ring_end requests_;
    ostrel::transport::shared_rings::ring_end replies_;
    std::atomic<std::int32_t> cpu_{-1};
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, sent_request> sent_;
    std::set<std::uint64_t> fetched_tags_;
    std::vector<std::uint8_t> reply_bytes_;  // taken from the ring, not yet a whole reply
    bool broken_frame_sent_ = false;
    bool ring_broken_ = false;
    std::vector<port_command> commands_;
};

bool frame_client::open() {
    static constexpr std::uint32_t accesses[] = {0xC0000000u, 0x80000000u, 0x40000000u, 0x10000000u, 0};
    ostrel::transport::device_frames::open_header request{ostrel::transport::device_frames::open_magic, in_.PickValueInArray(accesses), 0, 0};
    if (in_.ConsumeProbability<float>() < 0.05f) request.desired_access = in_.ConsumeIntegral<std::uint32_t>();
    if (in_.ConsumeProbability<float>() < 0.05f) request.magic = in_.ConsumeIntegral<std::uint32_t>();
    std::size_t sent = sizeof request;
    if (in_.ConsumeProbability<float>() < 0.05f) sent = in_.ConsumeIntegralInRange<std::size_t>(0, sizeof request - 1);
    if (sent != 0) FUZZ_CHECK(::send(socket_, &request, sent, MSG_NOSIGNAL) == static_cast<ssize_t>(sent));
    if (sent < sizeof request) ::shutdown(socket_, SHUT_WR);  // the rest never comes
    ostrel::transport::device_frames::reply_header reply{};
    int rings_fd = -1;
    if (!ostrel::transport::shared_rings::receive_with_descriptor(socket_, &reply, sizeof reply, rings_fd)) {
        // Only a botched open goes unanswered.
        FUZZ_CHECK(sent < sizeof request || request.magic != ostrel::transport::device_frames::open_magic);
        return false;
    }
    FUZZ_CHECK(sent == sizeof request && request.magic == ostrel::transport::device_frames::open_magic);
    FUZZ_CHECK(reply.magic == ostrel::transport::device_frames::reply_magic && reply.id == ostrel::transport::device_frames::open_reply_id);
    FUZZ_CHECK(reply.output_length == 0);
    FUZZ_CHECK((rings_fd >= 0) == (reply.status == STATUS_SUCCESS));
    if (rings_fd < 0) return false;
    rings_ = ostrel::transport::shared_rings::mapping::attach(rings_fd);
    ::close(rings_fd);
    FUZZ_CHECK(static_cast<bool>(rings_));
    requests_ = rings_.requests();
    replies_ = rings_.replies();
    return true;
}

std::vector<std::uint8_t> frame_client::service_input(bool& fetch) {
    fetch = false;
    switch (in_.ConsumeIntegralInRange<int>(0, 6)) {
    case 0: return ostrel::driver::testing::client_request(protocol::attach);
    case 1: return ostrel::driver::testing::client_request(protocol::detach);
    case 2:
    case 3: {
        fetch = true;
        const std::uint64_t max_cdb =
            in_.ConsumeBool() ? protocol::program_max_cdb : in_.ConsumeIntegralInRange<std::uint64_t>(0, 300);
        return ostrel::driver::testing::fetch_request(max_cdb);
    }
    case 4: {
        ostrel::driver::testing::completion answer;
        answer.tag = fetched_tags_.empty() || in_.ConsumeBool() ? in_.ConsumeIntegral<std::uint64_t>()
                                                                : *fetched_tags_.begin();
        answer.data_in.resize(in_.ConsumeIntegralInRange<std::size_t>(0, 5000));
        if (in_.ConsumeBool()) answer.stated_data_in_length = in_.ConsumeIntegralInRange<std::uint64_t>(0, 10000);
        fetched_tags_.erase(answer.tag);
        return ostrel::driver::testing::completion_record(answer);
    }
    case 5:
        return ostrel::driver::testing::data_request(fetched_tags_.empty() ? in_.ConsumeIntegral<std::uint64_t>()
                                                               : *fetched_tags_.begin());
    default: return in_.ConsumeBytes<std::uint8_t>(in_.ConsumeIntegralInRange<std::size_t>(0, 64));
    }
}

void frame_client::well_formed_request() {
    bool fetch = false;
    std::vector<std::uint8_t> input = service_input(fetch);
    if (in_.ConsumeProbability<float>() < 0.05f) input.resize(in_.ConsumeIntegralInRange<std::size_t>(0, most_input));
    // Another control code now and then: another method, or access the
    // handle was not granted.
    std::uint32_t code = protocol::service_ioctl;
    if (in_.ConsumeProbability<float>() < 0.08f) code = in_.ConsumeIntegral<std::uint32_t>();
    std::uint32_t output_length = fetch ? ostrel::driver::testing::fetch_output_length() : 0;
    if (in_.ConsumeProbability<float>() < 0.2f) output_length = in_.ConsumeIntegralInRange<std::uint32_t>(0, most_output);
    const std::uint64_t id = next_id_++;
    const ostrel::transport::device_frames::request_header header{ostrel::transport::device_frames::request_magic, code, id,
                                               static_cast<std::uint32_t>(input.size()), output_length};
    if (!broken_frame_sent_) sent_[id] = {output_length, fetch && code == protocol::service_ioctl, 0};
    send_frame(header, input);
}

void frame_client::malformed_frame() {
    ostrel::transport::device_frames::request_header header{ostrel::transport::device_frames::request_magic, protocol::service_ioctl, next_id_++, 0, 0};
    switch (in_.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: header.magic = in_.ConsumeIntegral<std::uint32_t>() | 1; break;  // never request_magic, which is odd too
    case 1: header.id = ostrel::transport::device_frames::open_reply_id; break;
    case 2: header.input_length = in_.ConsumeIntegralInRange<std::uint32_t>(ostrel::transport::device_frames::max_payload + 1, UINT32_MAX); break;
    default: header.output_length = in_.ConsumeIntegralInRange<std::uint32_t>(ostrel::transport::device_frames::max_payload + 1, UINT32_MAX); break;
    }
    if (header.magic == ostrel::transport::device_frames::request_magic && header.id != 0 && header.input_length <= ostrel::transport::device_frames::max_payload &&
        header.output_length <= ostrel::transport::device_frames::max_payload)
        header.magic ^= 0x80;
    broken_frame_sent_ = true;
    send_frame(header, {});
}

// A header whose payload is partly sent; the rest never comes. With a
// length up to the frame limit: what it announces must cost nothing yet.
void frame_client::unfinished_frame() {
    const std::uint32_t announced = in_.ConsumeBool() ? ostrel::transport::device_frames::max_payload
                                                      : in_.ConsumeIntegralInRange<std::uint32_t>(1, ostrel::transport::device_frames::max_payload);
    const ostrel::transport::device_frames::request_header header{ostrel::transport::device_frames::request_magic, protocol::service_ioctl, next_id_++,
                                               announced, 0};
    std::vector<std::uint8_t> part(in_.ConsumeIntegralInRange<std::size_t>(0, std::min<std::uint32_t>(announced - 1, 4096)));
    broken_frame_sent_ = true;  // nothing after it is a frame of its own
    write_bytes(reinterpret_cast<const std::uint8_t*>(&header), sizeof header);
    write_bytes(part.data(), part.size());
}

void frame_client::send_frame(const ostrel::transport::device_frames::request_header& header, const std::vector<std::uint8_t>& input) {
    std::vector<std::uint8_t> frame(sizeof header + input.size());
    std::memcpy(frame.data(), &header, sizeof header);
    if (!input.empty()) std::memcpy(frame.data() + sizeof header, input.data(), input.size());
    write_bytes(frame.data(), frame.size());
}

void frame_client::submit_command() {
    scsi_request request;
    request.address.target = in_.ConsumeIntegralInRange<std::uint8_t>(0, max_target);
    request.cdb = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    request.cdb[0] = in_.ConsumeBool() ? 0x28 : 0x2A;
    if (request.cdb[0] == 0x2A) request.data_out.assign(in_.ConsumeIntegralInRange<std::size_t>(0, 8192), 0xA5);
    else request.data_in_length = in_.ConsumeIntegralInRange<std::uint32_t>(0, 8192);
    port_command command;
    auto counter = command.completions;
    command.ticket = host_.submit(adapter_, request, [counter](const scsi_result&) { ++*counter; });
    commands_.push_back(std::move(command));
}

void frame_client::write_bytes(const std::uint8_t* data, std::size_t size) {
    const auto give_up = clock_type::now() + end_bound;
    while (size > 0 && !ring_broken_) {
        take_replies();
        const auto room = requests_.room();
        FUZZ_CHECK(room.has_value());  // the host never publishes an impossible position
        if (*room == 0) {
            if (requests_.publish_written()) ostrel::transport::shared_rings::send_wake(socket_, cpu_);
            if (!requests_.announce_waiting_for_room()) {
                // A host that has ended the connection makes no more room.
                if (!wait_for_host(give_up)) return;
            }
            continue;
        }
        const std::size_t piece = std::min<std::size_t>(
            {size, static_cast<std::size_t>(*room), in_.ConsumeBool() ? size : in_.ConsumeIntegralInRange<std::size_t>(1, 64)});
        requests_.put(data, piece);
        data += piece;
        size -= piece;
        if (in_.ConsumeBool() && requests_.publish_written()) ostrel::transport::shared_rings::send_wake(socket_, cpu_);
    }
    if (requests_.publish_written()) ostrel::transport::shared_rings::send_wake(socket_, cpu_);
}

// False at the deadline or once the host has ended the connection.
bool frame_client::wait_for_host(clock_type::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_type::now()).count();
    FUZZ_CHECK(left > 0);  // the host neither made room nor ended the connection
    pollfd watched{socket_, POLLIN, 0};
    ::poll(&watched, 1, static_cast<int>(std::min<long>(left, 50)));
    return !host_ended();
}

bool frame_client::host_ended() {
    std::uint8_t bytes[64];
    for (;;) {
        const ssize_t got = ::recv(socket_, bytes, sizeof bytes, MSG_DONTWAIT);
        if (got > 0) continue;  // wake-ups
        if (got < 0 && errno == EINTR) continue;
        return !(got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
}

void frame_client::take_replies() {
    for (;;) {
        const auto waiting = replies_.waiting();
        FUZZ_CHECK(waiting.has_value());
        if (*waiting == 0) return;
        const std::size_t at = reply_bytes_.size();
        reply_bytes_.resize(at + *waiting);
        replies_.take(reply_bytes_.data() + at, *waiting);
        if (replies_.publish_read()) ostrel::transport::shared_rings::send_wake(socket_, cpu_);
        // Whole replies off the front.
        std::size_t used = 0;
        while (reply_bytes_.size() - used >= sizeof(ostrel::transport::device_frames::reply_header)) {
            ostrel::transport::device_frames::reply_header reply;
            std::memcpy(&reply, reply_bytes_.data() + used, sizeof reply);
            FUZZ_CHECK(reply.magic == ostrel::transport::device_frames::reply_magic);
            if (reply_bytes_.size() - used < sizeof reply + reply.output_length) break;
            auto found = sent_.find(reply.id);
            FUZZ_CHECK(found != sent_.end());  // a reply to nothing it was asked
            sent_request& request = found->second;
            FUZZ_CHECK(++request.replies == 1);
            FUZZ_CHECK(reply.output_length <= request.output_length);
            if (request.fetch && reply.status == STATUS_SUCCESS && reply.output_length >= sizeof(protocol::fetched_command)) {
                protocol::fetched_command fetched;
                std::memcpy(&fetched, reply_bytes_.data() + used + sizeof reply, sizeof fetched);
                fetched_tags_.insert(fetched.tag);
            }
            used += sizeof reply + reply.output_length;
        }
        reply_bytes_.erase(reply_bytes_.begin(), reply_bytes_.begin() + static_cast<std::ptrdiff_t>(used));
    }
}

void frame_client::play() {
    for (std::size_t i = 0; i < max_operations && in_.remaining_bytes() > 0; ++i) {
        switch (in_.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: submit_command(); break;
        case 1: malformed_frame(); break;
        case 2: unfinished_frame(); break;
        case 3: std::this_thread::sleep_for(1ms); break;
        case 4: take_replies(); break;
        default: well_formed_request(); break;
        }
        if (broken_frame_sent_) break;
    }
}

void frame_client::finish() {
    const bool vanish = in_.ConsumeProbability<float>() < 0.2f;
    if (vanish) {
        ::shutdown(socket_, SHUT_RDWR);
        return;
    }
    rings_.control()->client_closed.store(1, std::memory_order_seq_cst);
    ostrel::transport::shared_rings::send_wake(socket_, cpu_);
    // Read to the end: the host's replies, then its end of the connection.
    const auto deadline = clock_type::now() + end_bound;
    for (;;) {
        take_replies();
        const bool ended = host_ended();
        if (ended) {
            take_replies();
            break;
        }
        FUZZ_CHECK(clock_type::now() < deadline);  // the connection did not end
        replies_.announce_sleeping();
        pollfd watched{socket_, POLLIN, 0};
        ::poll(&watched, 1, 20);
        replies_.stop_sleeping();
    }
    FUZZ_CHECK(reply_bytes_.empty());  // a reply cut short
    for (const auto& [id, request] : sent_) FUZZ_CHECK(request.replies == 1);
}

void frame_client::check_commands_completed_once() const {
    for (const auto& command : commands_) {
        FUZZ_CHECK(command.ticket.wait_for(end_bound) != nullptr);
        const auto deadline = clock_type::now() + end_bound;
        while (command.completions->load() == 0) {
            FUZZ_CHECK(clock_type::now() < deadline);
            std::this_thread::yield();
        }
        FUZZ_CHECK(command.completions->load() == 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    host_options options;
    options.automatic_rescan = false;  // only the script's commands reach the driver
    ostrel::net::peer_admission admission;
    admission.admit_user(::geteuid());  // the client is this process
    {
        port_host host(options);
        FUZZ_CHECK(host.load(DriverEntry) == STATUS_SUCCESS);
        auto adapter = host.add_adapter();
        FUZZ_CHECK(adapter.has_value());
        int pair[2];
        FUZZ_CHECK(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
        int flags = ::fcntl(pair[0], F_GETFL);
        FUZZ_CHECK(flags >= 0 && ::fcntl(pair[0], F_SETFL, flags | O_NONBLOCK) == 0);
        {
            auto connection = std::make_unique<device_connection>(host, admission, pair[0], *adapter, open_timeout,
                                                                  transport_options{}.in_flight);
            connection->start();
            frame_client client(in, host, *adapter, pair[1]);
            const bool opened = client.open();
            if (opened) {
                client.play();
                client.finish();
            }
            const auto deadline = clock_type::now() + end_bound;
            while (!connection->finished()) {
                FUZZ_CHECK(clock_type::now() < deadline);  // a connection that never ends
                std::this_thread::sleep_for(1ms);
            }
            connection.reset();
            ::close(pair[1]);
            client.check_commands_completed_once();
        }
        host.unload();  // bug-checks on a pool block left
    }
    for (const auto& block : ostrel::kernel::control::pool_outstanding()) FUZZ_CHECK(block.tag != driver_pool_tag);
    return 0;
}
