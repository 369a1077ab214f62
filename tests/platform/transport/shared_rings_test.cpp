// Where the device connection's shared rings can fail: transfers larger than
// a ring (each end waits for the other to make room, and nothing is lost), a
// client that scribbles over the rings' positions or dies in the middle of a
// frame (only its connection ends, and its file object is cleaned up),
// frames of every size lying whole in the ring (each read where it begins), a
// host that dies under a waiting request (the client sees the device gone,
// not a hang), an exchange after both ends have slept a long while, and many
// connections busy at once; and how far each end drains its wake-up bytes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/transport/shared_rings.h"
#include "tests/e2e/device_exchange.h"
#include "tests/e2e/raw_ring_client.h"
#include "tests/e2e/served_host_test.h"

namespace ostrel::platform::testing {
namespace {

// Written in the terms of the e2e fixtures they run on.
using namespace ostrel::e2e::testing;

// Longer than a ring, and not a multiple of its size.
constexpr std::uint32_t large_transfer = 3 * ostrel::transport::shared_rings::ring_capacity + 5 * block_size;
constexpr std::uint16_t large_blocks = large_transfer / block_size;

std::vector<std::uint8_t> patterned(std::size_t size, unsigned seed) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + (i >> 12) + seed);
    return bytes;
}

std::vector<std::uint8_t> completion_with_data(std::uint64_t tag, const std::vector<std::uint8_t>& data_in) {
    proto::completion_record record{};
    record.operation = proto::complete;
    record.tag = tag;
    record.data_in_length = data_in.size();
    std::vector<std::uint8_t> bytes(sizeof record + data_in.size());
    std::memcpy(bytes.data(), &record, sizeof record);
    std::memcpy(bytes.data() + sizeof record, data_in.data(), data_in.size());
    return bytes;
}

class shared_rings_test : public served_host_test {
protected:
    // One command to `target` served over `device`: the fetch, then its
    // completion; the command's outcome.
    std::optional<scsi_outcome> serve_one(device_handle& device, std::uint8_t target, std::uint8_t number) {
        exchange fetch(fetch_record(), fetch_output);
        EXPECT_EQ(fetch.start(device.get()), ERROR_IO_PENDING);
        auto command = host->submit(0, {target, numbered_command(number), {}, 0});
        EXPECT_EQ(fetch.finish(device.get()), ERROR_SUCCESS);
        EXPECT_EQ(fetch.fetched_cdb().back(), number) << "target " << int(target);
        EXPECT_EQ(exchange(good_completion(fetch.fetched().tag), 0).run(device.get()), ERROR_SUCCESS);
        return command->wait();
    }

    // The target a fresh client attaches to is `target`, and it serves a
    // command there: what an ended client held has been cleaned up.
    void expect_target_free(std::uint8_t target) {
        device_handle next(path);
        ASSERT_EQ(next.attach(), ERROR_SUCCESS);
        auto outcome = serve_one(next, target, 9);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->srb_status, srb_status_success);
    }
};

// A write's data comes to the program as the output of read_data, a read's
// data goes back as the input of its completion: each larger than a ring.
TEST_F(shared_rings_test, TransfersLargerThanARingArriveWholeInBothDirections) {
    device_handle device(path);
    ASSERT_EQ(device.attach(), ERROR_SUCCESS);

    const auto written = patterned(large_transfer, 1);
    {
        exchange fetch(fetch_record(), fetch_output);
        ASSERT_EQ(fetch.start(device.get()), ERROR_IO_PENDING);
        auto write = host->submit(0, {0, cdb::write10(0, large_blocks), written, 0});
        ASSERT_EQ(fetch.finish(device.get()), ERROR_SUCCESS);
        ASSERT_EQ(fetch.fetched().data_out_length, large_transfer);
        exchange data(data_record(fetch.fetched().tag), large_transfer);
        ASSERT_EQ(data.run(device.get()), ERROR_SUCCESS);
        EXPECT_EQ(data.bytes(), large_transfer);
        EXPECT_TRUE(data.output() == written) << "the data-out changed on its way through the ring";
        EXPECT_EQ(exchange(good_completion(fetch.fetched().tag), 0).run(device.get()), ERROR_SUCCESS);
        EXPECT_EQ(write->wait()->srb_status, srb_status_success);
    }

    const auto read_back = patterned(large_transfer, 2);
    exchange fetch(fetch_record(), fetch_output);
    ASSERT_EQ(fetch.start(device.get()), ERROR_IO_PENDING);
    auto read = host->submit(0, {0, cdb::read10(0, large_blocks), {}, large_transfer});
    ASSERT_EQ(fetch.finish(device.get()), ERROR_SUCCESS);
    EXPECT_EQ(exchange(completion_with_data(fetch.fetched().tag, read_back), 0).run(device.get()), ERROR_SUCCESS);
    auto outcome = read->wait();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->srb_status, srb_status_success);
    EXPECT_TRUE(outcome->data_in == read_back) << "the data-in changed on its way through the ring";
}

// Frames that lie whole in the ring, large ones among them (whose input goes
// from the ring straight into the request's system buffer), written in one
// piece: one the host answers itself without its input reaching the driver,
// a read's completion with its data, and a small request after them. Each is
// answered as the frame said, the data arrives unchanged, and the request
// after them is read where it begins.
TEST_F(shared_rings_test, FramesWholeInTheRingAreEachReadWhereTheyBeginWhateverTheirSize) {
    constexpr std::uint32_t status_success = 0, status_invalid_device_request = 0xC0000010u,
                            status_not_found = 0xC0000225u;
    constexpr std::uint32_t method_neither = 3;
    const struct {
        const char* name;
        std::uint16_t blocks;  // of the read, and of the input the host refuses
    } rows[] = {{"small frames", 1}, {"frames just past the inbox's bypass", 4}, {"512 KiB frames, two in one ring", 128}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        if (&r != rows) {
            // The last row's client has gone; its clean-up runs when the host
            // sees the hang-up, which may come after this row's attach.
            host->rescan(0);
            ASSERT_TRUE(host->wait_for_disk(0, 0, false));
        }
        raw_ring_client client(path);
        ASSERT_TRUE(client.open());
        ostrel::transport::device_frames::reply_header reply{};
        ASSERT_TRUE(client.send_request(1, client_record(proto::attach), 0, proto::service_ioctl));
        ASSERT_TRUE(client.receive(&reply, sizeof reply));
        ASSERT_EQ(reply.status, status_success) << "the raw client attached (target 0)";

        const std::uint32_t size = r.blocks * block_size;
        ASSERT_TRUE(client.send_request(2, fetch_record(), fetch_output, proto::service_ioctl));
        auto read = host->submit(0, {0, cdb::read10(0, r.blocks), {}, size});
        ASSERT_TRUE(client.receive(&reply, sizeof reply));
        ASSERT_EQ(reply.id, 2u);
        ASSERT_EQ(reply.status, status_success);
        std::vector<std::uint8_t> fetched(reply.output_length);
        ASSERT_TRUE(client.receive(fetched.data(), fetched.size()));
        proto::fetched_command command{};
        ASSERT_GE(fetched.size(), sizeof command);
        std::memcpy(&command, fetched.data(), sizeof command);

        const auto data_in = patterned(size, r.blocks);
        std::vector<std::uint8_t> frames;
        const auto add = [&](std::uint64_t id, std::uint32_t code, const std::vector<std::uint8_t>& input,
                             std::uint32_t output_length) {
            const ostrel::transport::device_frames::request_header header{ostrel::transport::device_frames::request_magic, code, id,
                                                       static_cast<std::uint32_t>(input.size()), output_length};
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&header);
            frames.insert(frames.end(), bytes, bytes + sizeof header);
            frames.insert(frames.end(), input.begin(), input.end());
        };
        add(3, proto::service_ioctl | method_neither, completion_with_data(command.tag, patterned(size, 99)), 0);
        add(4, proto::service_ioctl, completion_with_data(command.tag, data_in), 0);
        add(5, proto::service_ioctl, data_record(42), 16);
        ASSERT_LE(frames.size(), ostrel::transport::shared_rings::ring_capacity);
        ASSERT_TRUE(client.write_bytes(frames.data(), frames.size()));

        std::map<std::uint64_t, std::uint32_t> statuses;
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(client.receive(&reply, sizeof reply)) << "reply " << i;
            EXPECT_EQ(reply.output_length, 0u);
            statuses[reply.id] = reply.status;
        }
        EXPECT_EQ(statuses, (std::map<std::uint64_t, std::uint32_t>{
                                {3, status_invalid_device_request}, {4, status_success}, {5, status_not_found}}));
        auto outcome = read->wait();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->srb_status, srb_status_success);
        EXPECT_TRUE(outcome->data_in == data_in) << "the data-in changed on its way from the ring";
    }
}

// A large frame whose bytes come in two writes, the host taking the first
// part before the second is there (its input goes into the system buffer
// as it arrives), with a small frame right behind it in the second write:
// the read gets its data unchanged, and the small frame is read where it
// begins, wherever the frame was cut.
TEST_F(shared_rings_test, ALargeFrameThatArrivesInPiecesIsHandedOnWholeAndTheNextFrameReadWhereItBegins) {
    constexpr std::uint32_t status_success = 0, status_not_found = 0xC0000225u;
    constexpr std::uint16_t blocks = 16;
    constexpr std::uint32_t size = blocks * block_size;
    constexpr std::size_t header_size = sizeof(ostrel::transport::device_frames::request_header);
    const struct {
        const char* name;
        std::size_t first_part;  // bytes of the large frame in the first write
    } rows[] = {{"after the header", header_size},
                {"in the middle of the input", header_size + size / 2 + 3},
                {"before the last byte", header_size + sizeof(proto::completion_record) + size - 1}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        if (&r != rows) {
            host->rescan(0);
            ASSERT_TRUE(host->wait_for_disk(0, 0, false));
        }
        raw_ring_client client(path);
        ASSERT_TRUE(client.open());
        ostrel::transport::device_frames::reply_header reply{};
        ASSERT_TRUE(client.send_request(1, client_record(proto::attach), 0, proto::service_ioctl));
        ASSERT_TRUE(client.receive(&reply, sizeof reply));
        ASSERT_EQ(reply.status, status_success) << "the raw client attached (target 0)";

        ASSERT_TRUE(client.send_request(2, fetch_record(), fetch_output, proto::service_ioctl));
        auto read = host->submit(0, {0, cdb::read10(0, blocks), {}, size});
        ASSERT_TRUE(client.receive(&reply, sizeof reply));
        ASSERT_EQ(reply.status, status_success);
        std::vector<std::uint8_t> fetched(reply.output_length);
        ASSERT_TRUE(client.receive(fetched.data(), fetched.size()));
        proto::fetched_command command{};
        ASSERT_GE(fetched.size(), sizeof command);
        std::memcpy(&command, fetched.data(), sizeof command);

        const auto data_in = patterned(size, 7);
        std::vector<std::uint8_t> frames;
        const auto add = [&](std::uint64_t id, const std::vector<std::uint8_t>& input, std::uint32_t output_length) {
            const ostrel::transport::device_frames::request_header header{ostrel::transport::device_frames::request_magic, proto::service_ioctl, id,
                                                       static_cast<std::uint32_t>(input.size()), output_length};
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&header);
            frames.insert(frames.end(), bytes, bytes + sizeof header);
            frames.insert(frames.end(), input.begin(), input.end());
        };
        add(3, completion_with_data(command.tag, data_in), 0);
        add(4, data_record(42), 16);
        ASSERT_TRUE(client.write_bytes(frames.data(), r.first_part));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the host has taken the first part
        ASSERT_TRUE(client.write_bytes(frames.data() + r.first_part, frames.size() - r.first_part));

        std::map<std::uint64_t, std::uint32_t> statuses;
        for (int i = 0; i < 2; ++i) {
            ASSERT_TRUE(client.receive(&reply, sizeof reply)) << "reply " << i;
            EXPECT_EQ(reply.output_length, 0u);
            statuses[reply.id] = reply.status;
        }
        EXPECT_EQ(statuses, (std::map<std::uint64_t, std::uint32_t>{{3, status_success}, {4, status_not_found}}));
        auto outcome = read->wait();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->srb_status, srb_status_success);
        EXPECT_TRUE(outcome->data_in == data_in) << "the data-in changed on its way from the ring";
    }
}

// The rings' positions live in memory the client can write: a client that
// makes them impossible ends its own connection and nothing else.
TEST_F(shared_rings_test, AClientThatScribblesOverTheRingPositionsEndsOnlyItsOwnConnection) {
    struct row {
        const char* name;
        void (*scribble)(ostrel::transport::shared_rings::control_page&);
        bool request_after;  // a request makes the host write a reply; else a bare wake-up makes it read
    } rows[] = {
        {"more requests written than the ring holds",
         [](ostrel::transport::shared_rings::control_page& page) {
             page.requests.written.store(page.requests.written.load() + ostrel::transport::shared_rings::ring_capacity + 1);
         },
         false},
        {"requests written going backwards",
         [](ostrel::transport::shared_rings::control_page& page) { page.requests.written.store(page.requests.read.load() - 1); },
         false},
        {"more replies read than were written",
         [](ostrel::transport::shared_rings::control_page& page) { page.replies.read.store(page.replies.written.load() + 8); }, true},
    };
    device_handle bystander(path);
    ASSERT_EQ(bystander.attach(), ERROR_SUCCESS);  // target 0, for the whole test
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        raw_ring_client broken(path);
        ASSERT_TRUE(broken.open());
        ostrel::transport::device_frames::reply_header reply{};
        ASSERT_TRUE(broken.send_request(1, client_record(proto::attach), 0, proto::service_ioctl));
        ASSERT_TRUE(broken.receive(&reply, sizeof reply));
        ASSERT_EQ(reply.status, 0u) << "the raw client attached (target 1)";

        r.scribble(broken.control());
        std::atomic<std::int32_t> unused_hint{-1};
        if (r.request_after) {
            ASSERT_TRUE(broken.send_request(2, data_record(42), 16, proto::service_ioctl));
        } else {
            ostrel::transport::shared_rings::send_wake(broken.socket(), unused_hint);
        }
        EXPECT_TRUE(broken.ended_by_host());

        expect_target_free(1);
        auto outcome = serve_one(bystander, 0, 5);
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->srb_status, srb_status_success) << "the bystander's connection is untouched";
    }
}

// A client that goes away -- its descriptors closed, as when it is killed --
// with a request pending at the driver, or half of a frame in the ring (a
// large one's input half-way into its system buffer): the host cleans its
// file object up as after its last handle.
TEST_F(shared_rings_test, AClientThatDiesMidExchangeIsCleanedUp) {
    constexpr std::size_t header_size = sizeof(ostrel::transport::device_frames::request_header);
    constexpr std::size_t large_input = 64 * 1024;  // goes into its system buffer as it arrives
    struct row {
        const char* name;
        bool fetch_pending;
        std::size_t frame_bytes_written;  // of a frame, after which the client dies
        bool large = false;               // a completion with data, not a fetch
    } rows[] = {
        {"with a fetch pending at the driver", true, 0},
        {"half-way through a frame's header", false, header_size / 2},
        {"between a frame's header and its input", false, header_size},
        {"half-way through a large frame's input", false, header_size + large_input / 2, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        {
            raw_ring_client dying(path);
            ASSERT_TRUE(dying.open());
            ostrel::transport::device_frames::reply_header reply{};
            ASSERT_TRUE(dying.send_request(1, client_record(proto::attach), 0, proto::service_ioctl));
            ASSERT_TRUE(dying.receive(&reply, sizeof reply));
            ASSERT_EQ(reply.status, 0u) << "attached (target 0)";
            if (r.fetch_pending) {
                ASSERT_TRUE(dying.send_request(2, fetch_record(), fetch_output, proto::service_ioctl));
            }
            if (r.frame_bytes_written != 0) {
                const auto input = r.large ? completion_with_data(0, patterned(large_input, 3)) : fetch_record();
                ostrel::transport::device_frames::request_header header{ostrel::transport::device_frames::request_magic, proto::service_ioctl, 3,
                                                     static_cast<std::uint32_t>(input.size()),
                                                     r.large ? 0u : fetch_output};
                std::vector<std::uint8_t> frame(reinterpret_cast<const std::uint8_t*>(&header),
                                                reinterpret_cast<const std::uint8_t*>(&header) + sizeof header);
                frame.insert(frame.end(), input.begin(), input.end());
                ASSERT_TRUE(dying.write_bytes(frame.data(), r.frame_bytes_written));
            }
        }  // the client is gone
        // Its clean-up runs when the host sees the hang-up, which may come
        // after a new client's attach: a scan returns only once the gone
        // client's target answers, as absent.
        host->rescan(0);
        ASSERT_TRUE(host->wait_for_disk(0, 0, false));
        expect_target_free(0);
    }
}

// A host that dies -- here a real ostrel-host, killed -- while a request
// waits for its reply: the client sees the device gone at once, and
// everything after fails at once.
TEST_F(shared_rings_test, AHostKilledMidExchangeFailsTheClientsRequestsInsteadOfHangingThem) {
    const std::string host_dir = dir / "killed-host";
    spawn_options options;
    options.stderr_path = dir / "host.err";
    child_process killed(OSTREL_HOST_PROGRAM, {"--device-dir", host_dir, "--no-iscsi"}, options);
    ASSERT_TRUE(killed.wait_for_output("ostrel-host: serving"));
    std::string interface;
    for (const auto& folder : std::filesystem::directory_iterator(host_dir))
        if (folder.is_directory())
            for (const auto& entry : std::filesystem::directory_iterator(folder.path())) interface = entry.path();
    ASSERT_FALSE(interface.empty());

    device_handle device(interface);
    ASSERT_EQ(device.attach(), ERROR_SUCCESS);
    // The host scans the new target itself: its commands are answered
    // first, so that the fetch below is one that waits.
    std::unique_ptr<exchange> fetch;
    for (int answered = 0;; ++answered) {
        fetch = std::make_unique<exchange>(fetch_record(), fetch_output);
        ASSERT_EQ(fetch->start(device.get()), ERROR_IO_PENDING);
        if (!fetch->completes_within(device.get(), 300)) break;
        ASSERT_EQ(fetch->finish(device.get()), ERROR_SUCCESS);
        ASSERT_LT(answered, 8) << "the host keeps sending commands";
        EXPECT_EQ(exchange(good_completion(fetch->fetched().tag), 0).run(device.get()), ERROR_SUCCESS);
    }
    killed.signal(SIGKILL);
    EXPECT_EQ(killed.wait_exit(), 128 + SIGKILL);

    EXPECT_EQ(fetch->finish(device.get()), ERROR_DEVICE_NOT_CONNECTED);
    exchange later(fetch_record(), fetch_output);
    EXPECT_EQ(later.start(device.get()), ERROR_DEVICE_NOT_CONNECTED) << "failed at once, not pending";
    EXPECT_TRUE(device.close());
}

// Both ends have gone to sleep (each polls only briefly): the next command
// still wakes the client, and its completion wakes the host.
TEST_F(shared_rings_test, AnExchangeAfterALongIdleWakesBothEnds) {
    device_handle device(path);
    ASSERT_EQ(device.attach(), ERROR_SUCCESS);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        exchange fetch(fetch_record(), fetch_output);
        ASSERT_EQ(fetch.start(device.get()), ERROR_IO_PENDING);
        std::thread waiter([&] { EXPECT_EQ(fetch.finish(device.get()), ERROR_SUCCESS); });
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        auto command = host->submit(0, {0, numbered_command(static_cast<std::uint8_t>(round)), {}, 0});
        waiter.join();
        EXPECT_EQ(fetch.fetched_cdb().back(), round);
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        EXPECT_EQ(exchange(good_completion(fetch.fetched().tag), 0).run(device.get()), ERROR_SUCCESS);
        auto outcome = command->wait();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->srb_status, srb_status_success);
    }
}

// Every target the driver has, each with its own connection and serving
// thread, all busy at once: every command reaches the right client once.
TEST_F(shared_rings_test, ManyConnectionsServeAtOnce) {
    constexpr unsigned clients = 16;  // the driver's targets
    constexpr unsigned rounds = 50;
    std::vector<std::unique_ptr<device_handle>> devices;
    for (unsigned i = 0; i < clients; ++i) {
        devices.push_back(std::make_unique<device_handle>(path));
        ASSERT_EQ(devices.back()->attach(), ERROR_SUCCESS);  // target i
    }
    std::atomic<unsigned> failures{0};
    std::vector<std::thread> servers;
    for (unsigned i = 0; i < clients; ++i)
        servers.emplace_back([&, i] {
            for (unsigned round = 0; round < rounds; ++round) {
                exchange fetch(fetch_record(), fetch_output);
                if (fetch.start(devices[i]->get()) != ERROR_IO_PENDING || fetch.finish(devices[i]->get()) != ERROR_SUCCESS ||
                    fetch.fetched_cdb().back() != static_cast<std::uint8_t>(i * rounds + round) ||
                    exchange(good_completion(fetch.fetched().tag), 0).run(devices[i]->get()) != ERROR_SUCCESS)
                    failures.fetch_add(1);
            }
        });
    for (unsigned round = 0; round < rounds; ++round) {
        std::vector<std::unique_ptr<command_in_flight>> commands;
        for (unsigned i = 0; i < clients; ++i)
            commands.push_back(host->submit(
                0, {static_cast<std::uint8_t>(i), numbered_command(static_cast<std::uint8_t>(i * rounds + round)), {}, 0}));
        for (auto& command : commands) {
            auto outcome = command->wait();
            ASSERT_TRUE(outcome);
            EXPECT_EQ(outcome->srb_status, srb_status_success);
        }
    }
    for (auto& server : servers) server.join();
    EXPECT_EQ(failures.load(), 0u);
}

// The host drains wake-up bytes until the socket is empty; the client stops
// at a read that leaves its buffer unfilled, so a peer's end right behind
// the bytes shows only at the next drain (its poll fires at once for it).
TEST(drain_wakes_test, EachEndDrainsAsFarAsItAsks) {
    using ostrel::transport::shared_rings::drain_until;
    using ostrel::transport::shared_rings::socket_state;
    struct case_t {
        const char* name;
        drain_until until;
        std::size_t bytes;
        bool peer_ends;
        socket_state first, second;
    };
    const case_t cases[] = {
        {"nothing to empty", drain_until::would_block, 0, false, socket_state::quiet, socket_state::quiet},
        {"nothing to short read", drain_until::short_read, 0, false, socket_state::quiet, socket_state::quiet},
        {"bytes to empty", drain_until::would_block, 3, false, socket_state::woken, socket_state::quiet},
        {"bytes to short read", drain_until::short_read, 3, false, socket_state::woken, socket_state::quiet},
        {"more than one read to short read", drain_until::short_read, 100, false, socket_state::woken,
         socket_state::quiet},
        {"bytes then the end, to empty", drain_until::would_block, 3, true, socket_state::ended,
         socket_state::ended},
        {"bytes then the end, to short read", drain_until::short_read, 3, true, socket_state::woken,
         socket_state::ended},
        {"the end alone, to short read", drain_until::short_read, 0, true, socket_state::ended,
         socket_state::ended},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
        const std::vector<std::uint8_t> bytes(c.bytes, 1);
        if (!bytes.empty()) {
            ASSERT_EQ(::send(ends[1], bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
        }
        if (c.peer_ends) ::close(ends[1]);
        EXPECT_EQ(ostrel::transport::shared_rings::drain_wakes(ends[0], c.until), c.first);
        EXPECT_EQ(ostrel::transport::shared_rings::drain_wakes(ends[0], c.until), c.second);
        ::close(ends[0]);
        if (!c.peer_ends) ::close(ends[1]);
    }
}

}  // namespace
}  // namespace ostrel::platform::testing
