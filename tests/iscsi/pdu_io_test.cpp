// The PDU writer's queue, read back by the PDU reader over a socket pair:
// what is queued goes out at the flush and not before, intact with every
// digest setting, copied data as it was when queued, batches larger than one
// system call takes, a flush that does not wait and the one that finishes
// after it, and a failed flush that drops what it held.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <numeric>
#include <thread>

#include "iscsi/pdu_io.h"

namespace ostrel::iscsi::testing {
namespace {

struct socket_pair {
    int writer_end = -1;
    int reader_end = -1;
    socket_pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            writer_end = fds[0];
            reader_end = fds[1];
        }
    }
    ~socket_pair() {
        if (writer_end >= 0) ::close(writer_end);
        if (reader_end >= 0) ::close(reader_end);
    }
    bool readable() const {
        pollfd p{reader_end, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }
};

// Reads PDUs until `count` have come (or the peer went), copying each.
struct read_back {
    std::uint32_t itt;
    std::vector<std::uint8_t> data;
    bool data_digest_ok;
};
std::vector<read_back> read_pdus(int fd, std::size_t count, bool header_digest, bool data_digest) {
    pdu_reader reader(fd);
    reader.set_digests(header_digest, data_digest);
    reader.set_max_data_segment_length(1 << 20);
    std::vector<read_back> got;
    while (got.size() < count) {
        received_pdu pdu;
        const auto status = reader.next(pdu);
        if (status == receive_status::would_block) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) break;
            continue;
        }
        if (status != receive_status::pdu) break;
        got.push_back({pdu.header.get(common_fields::initiator_task_tag),
                       std::vector<std::uint8_t>(pdu.data.begin(), pdu.data.end()), pdu.data_digest_ok});
    }
    return got;
}

pdu_header header_with_tag(std::uint32_t itt) {
    pdu_header h(opcode::data_in);
    h.set(common_fields::initiator_task_tag, itt);
    return h;
}

std::vector<std::uint8_t> counting_bytes(std::size_t n, std::uint8_t from) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), from);
    return v;
}

TEST(PduWriter, QueuedPdusGoOutAtTheFlushIntactWithEveryDigestSetting) {
    struct row {
        const char* what;
        bool header_digest;
        bool data_digest;
    } rows[] = {
        {"no digests", false, false},
        {"header digest", true, false},
        {"data digest", false, true},
        {"both digests", true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        socket_pair sockets;
        ASSERT_GE(sockets.writer_end, 0);
        pdu_writer writer(sockets.writer_end);
        writer.set_digests(r.header_digest, r.data_digest);

        const std::vector<std::uint8_t> odd = counting_bytes(5, 1);  // padded to 8 on the wire
        const std::vector<std::uint8_t> prefix = {0x00, 0x05};
        pdu_header empty = header_with_tag(1), copied = header_with_tag(2), with_prefix = header_with_tag(3),
                   held = header_with_tag(4);
        writer.queue(empty);
        writer.queue(copied, odd);
        writer.queue(with_prefix, odd, prefix);
        auto held_bytes = writer.hold(counting_bytes(4096, 9));
        writer.queue_held(held, held_bytes.subspan(1000, 2001));
        EXPECT_FALSE(sockets.readable()) << "a queued PDU went out before the flush";
        EXPECT_GT(writer.queued_bytes(), 0u);

        ASSERT_TRUE(writer.flush());
        EXPECT_EQ(writer.queued_bytes(), 0u);
        auto got = read_pdus(sockets.reader_end, 4, r.header_digest, r.data_digest);
        ASSERT_EQ(got.size(), 4u);
        std::vector<std::uint8_t> prefixed = prefix;
        prefixed.insert(prefixed.end(), odd.begin(), odd.end());
        const auto held_part = counting_bytes(4096, 9);
        const std::vector<std::vector<std::uint8_t>> expected = {
            {}, odd, prefixed, {held_part.begin() + 1000, held_part.begin() + 3001}};
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].itt, i + 1);
            EXPECT_EQ(got[i].data, expected[i]) << "PDU " << i + 1;
            EXPECT_TRUE(got[i].data_digest_ok) << "PDU " << i + 1;
        }
        EXPECT_FALSE(sockets.readable()) << "bytes beyond the four PDUs";
    }
}

// The session queues data that lives in the reader's buffer (a NOP-Out's
// ping data) or on its stack: what goes out is what was there when queued.
TEST(PduWriter, CopiedDataIsTakenWhenQueuedNotWhenFlushed) {
    socket_pair sockets;
    ASSERT_GE(sockets.writer_end, 0);
    pdu_writer writer(sockets.writer_end);
    std::vector<std::uint8_t> scratch = counting_bytes(64, 0);
    std::uint8_t prefix[2] = {0x00, 0x40};
    pdu_header h = header_with_tag(7);
    writer.queue(h, scratch, prefix);
    std::fill(scratch.begin(), scratch.end(), 0xEE);
    prefix[1] = 0xEE;
    h.set(common_fields::initiator_task_tag, 99);
    ASSERT_TRUE(writer.flush());

    auto got = read_pdus(sockets.reader_end, 1, false, false);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].itt, 7u);
    std::vector<std::uint8_t> expected = {0x00, 0x40};
    const auto original = counting_bytes(64, 0);
    expected.insert(expected.end(), original.begin(), original.end());
    EXPECT_EQ(got[0].data, expected);
}

// More pieces than one sendmsg takes, more bytes than the socket buffers
// hold: the flush goes on, call after call, until all is out, in order.
TEST(PduWriter, ABatchBeyondOneSystemCallArrivesWholeAndInOrder) {
    socket_pair sockets;
    ASSERT_GE(sockets.writer_end, 0);
    const int small = 16 * 1024;
    ::setsockopt(sockets.writer_end, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    pdu_writer writer(sockets.writer_end);
    writer.set_digests(false, true);
    constexpr std::size_t count = 1500;  // two pieces each (the held data, then its digest): past IOV_MAX
    for (std::size_t i = 0; i < count; ++i) {
        auto data = writer.hold(counting_bytes(300 + i % 7, static_cast<std::uint8_t>(i)));
        pdu_header h = header_with_tag(static_cast<std::uint32_t>(i));
        writer.queue_held(h, data);
    }
    std::vector<read_back> got;
    std::thread reader([&] { got = read_pdus(sockets.reader_end, count, false, true); });
    const bool flushed = writer.flush();
    reader.join();
    ASSERT_TRUE(flushed);
    ASSERT_EQ(got.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        ASSERT_EQ(got[i].itt, i);
        ASSERT_EQ(got[i].data, counting_bytes(300 + i % 7, static_cast<std::uint8_t>(i))) << "PDU " << i;
        ASSERT_TRUE(got[i].data_digest_ok) << "PDU " << i;
    }
}

// A flush that must not wait (the completing thread's) sends what the
// socket takes and keeps the rest, to which more may be queued; the next
// flush goes on from the byte where the first stopped.
TEST(PduWriter, AFlushThatDoesNotWaitKeepsTheRestForTheNext) {
    socket_pair sockets;
    ASSERT_GE(sockets.writer_end, 0);
    pdu_writer writer(sockets.writer_end);
    writer.set_digests(true, true);
    const auto big = counting_bytes(1 << 20, 5);
    constexpr std::uint32_t count = 8;  // far more than the socket pair buffers
    for (std::uint32_t i = 0; i < count; ++i) {
        pdu_header h = header_with_tag(i);
        writer.queue_held(h, writer.hold(big));
    }
    const std::size_t queued = writer.queued_bytes();
    ASSERT_EQ(writer.flush(false), pdu_writer::flush_result::pending);
    EXPECT_LT(writer.queued_bytes(), queued) << "nothing went out";
    EXPECT_GT(writer.queued_bytes(), 0u);
    pdu_header late = header_with_tag(count);
    writer.queue(late, counting_bytes(3, 0));

    std::vector<read_back> got;
    std::thread reader([&] { got = read_pdus(sockets.reader_end, count + 1, true, true); });
    const bool flushed = writer.flush();
    reader.join();
    ASSERT_TRUE(flushed);
    ASSERT_EQ(got.size(), count + 1);
    for (std::uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(got[i].itt, i);
        EXPECT_TRUE(got[i].data == big) << "PDU " << i;
        EXPECT_TRUE(got[i].data_digest_ok) << "PDU " << i;
    }
    EXPECT_EQ(got[count].itt, count);
    EXPECT_EQ(got[count].data, counting_bytes(3, 0));
}

TEST(PduWriter, AFlushToAGonePeerFailsAndDropsTheQueue) {
    socket_pair sockets;
    ASSERT_GE(sockets.writer_end, 0);
    pdu_writer writer(sockets.writer_end);
    pdu_header h = header_with_tag(1);
    writer.queue(h, counting_bytes(100, 0));
    ::close(sockets.reader_end);
    sockets.reader_end = -1;
    EXPECT_FALSE(writer.flush());
    EXPECT_EQ(writer.queued_bytes(), 0u);
    EXPECT_FALSE(writer.send(h)) << "a send after the failure";
}

}  // namespace
}  // namespace ostrel::iscsi::testing
