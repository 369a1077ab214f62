// Engines on threads of their own: completion routines run on the thread that
// started the I/O, and serving works where the kernel refuses io_uring.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "platform/user/fault_injection.h"
#include "tests/engine/engine_fixture.h"

namespace ostrel::engine::testing {

namespace {

// The data each read handed back, by its tag: reads complete in any order.
using reads_by_tag = std::map<std::uint64_t, bytes>;

constexpr std::uint64_t first_read_tag = 100;

// One engine serving writes and reads of its own image on the calling thread.
void serve_image(const std::filesystem::path& image, std::uint8_t seed, std::vector<std::thread::id>& threads,
                 reads_by_tag& read_back) {
    scripted_adapter adapter;
    vdisk disk(adapter);
    adapter.disk = &disk;
    disk.open(image.wstring());
    const auto idle = [&disk] { wait_alertably_until([&disk] { return disk.outstanding() == 0; }); };
    for (std::uint32_t lba = 0; lba < 8; ++lba)
        adapter.deliver(lba + 1, cdb10(op_write10, lba * 16, 1), bytes(4096, static_cast<std::uint8_t>(seed + lba)));
    adapter.deliver(first_read_tag, cdb10(op_read10, 0, 1), {}, idle);
    for (std::uint32_t lba = 1; lba < 8; ++lba) adapter.deliver(first_read_tag + lba, cdb10(op_read10, lba * 16, 1));
    adapter.fail_fetch(ERROR_DEVICE_NOT_CONNECTED, idle);
    disk.run();
    disk.close();
    for (const auto& c : adapter.completions) {
        threads.push_back(c.thread);
        EXPECT_TRUE(c.sense.empty()) << "tag " << c.tag;
        if (c.tag >= first_read_tag) read_back[c.tag] = c.data_in;
    }
}

reads_by_tag expected_blocks(std::uint8_t seed) {
    reads_by_tag out;
    for (std::uint8_t lba = 0; lba < 8; ++lba) out[first_read_tag + lba] = bytes(4096, static_cast<std::uint8_t>(seed + lba));
    return out;
}

TEST(serving_threads, complete_their_own_requests_only) {
    temporary_directory directory;
    std::vector<std::thread::id> threads_a, threads_b;
    reads_by_tag read_a, read_b;
    std::thread::id id_a, id_b;
    std::thread a([&] {
        id_a = std::this_thread::get_id();
        serve_image(directory.path() / "a.img", 0x10, threads_a, read_a);
    });
    std::thread b([&] {
        id_b = std::this_thread::get_id();
        serve_image(directory.path() / "b.img", 0x80, threads_b, read_b);
    });
    a.join();
    b.join();

    ASSERT_EQ(threads_a.size(), 16u);
    ASSERT_EQ(threads_b.size(), 16u);
    for (const auto& id : threads_a) EXPECT_EQ(id, id_a);
    for (const auto& id : threads_b) EXPECT_EQ(id, id_b);
    EXPECT_EQ(read_a, expected_blocks(0x10));
    EXPECT_EQ(read_b, expected_blocks(0x80));
}

// A thread whose kernel refuses io_uring gets the platform's fallback; the
// engine serves the same.
TEST(serving_threads, serve_without_io_uring) {
    if (!ostrel::user::fault::supported()) GTEST_SKIP() << "no fault injection on this build";
    temporary_directory directory;
    std::vector<std::thread::id> threads;
    reads_by_tag read_back;
    ostrel::user::fault::scoped no_ring(ostrel::user::fault::call::IoRing, 0, ostrel::user::fault::always);
    std::thread serving([&] { serve_image(directory.path() / "vdisk.dat", 0x33, threads, read_back); });
    serving.join();
    EXPECT_GE(ostrel::user::fault::fired(ostrel::user::fault::call::IoRing), 1u) << "the thread used io_uring after all";
    EXPECT_EQ(threads.size(), 16u);
    EXPECT_EQ(read_back, expected_blocks(0x33));
}

}  // namespace

}  // namespace ostrel::engine::testing
