// Failures of the file system under the image: a real file system that
// fills (ENOSPC), and I/O errors (EIO) and a full disk injected into one
// completion among many in flight. The commands that hit them end in MEDIUM
// ERROR; every other command is served as if nothing happened, and the image
// keeps what was written before.
#include <gtest/gtest.h>

#include "platform/user/fault_injection.h"
#include "tests/engine/engine_fixture.h"
#include "tests/soak/small_file_system.h"

namespace ostrel::soak::testing {

namespace {

// Written on the engine's fixtures.
using namespace ostrel::engine::testing;

constexpr std::size_t block = vdisk::block_size;
constexpr std::size_t small_file_system_bytes = 64 * block;

const bytes medium_error = hex("70 00 03 00 00 00 00 0A 00 00 00 00 00 00 00 00 00 00");

// Distinct bytes per block, so a block at the wrong offset shows.
bytes pattern(std::size_t blocks, std::uint8_t seed) {
    bytes out(blocks * block);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(seed + i / block * 7 + i % 251);
    return out;
}

// Delivers every command at once: each fetch returns at once, so that all
// are in flight together; then waits until all have completed.
void serve_together(scripted_adapter& adapter, vdisk& disk,
                    std::vector<std::tuple<std::uint64_t, byte_vector, bytes>> commands) {
    for (auto& [tag, cdb, data] : commands) adapter.deliver(tag, std::move(cdb), std::move(data));
    adapter.fail_fetch(ERROR_DEVICE_NOT_CONNECTED,
                       [&disk] { wait_alertably_until([&disk] { return disk.outstanding() == 0; }); });
    disk.run();
}

// The image on a tmpfs of 64 blocks: sparse, it fits until written.
class full_file_system : public engine_fixture {
protected:
    void SetUp() override {
        if (auto why = space.mount(directory.path() / "small", small_file_system_bytes))
            GTEST_SKIP() << "no small file system to fill: " << *why;
        image_path = directory.path() / "small" / "vdisk.dat";
    }

    small_file_system space;
};

TEST_F(full_file_system, writes_that_do_not_fit_end_in_medium_error_and_the_rest_is_served) {
    open_image();
    const bytes first = pattern(16, 0x21);
    serve_in_turn({{1, cdb10(op_write10, 0, 8), bytes(first.begin(), first.begin() + 8 * block)},
                   {2, cdb10(op_write10, 8, 8), bytes(first.begin() + 8 * block, first.end())}});
    ASSERT_TRUE(completion_of(1).sense.empty());
    ASSERT_TRUE(completion_of(2).sense.empty());

    // More than the 48 blocks left: the file system fills inside it.
    serve_in_turn({{3, cdb10(op_write10, 1000, 64), pattern(64, 0x43)}});
    EXPECT_EQ(completion_of(3).sense, medium_error);

    // Full now: a write that needs a new block fails; everything else works,
    // overwriting a block the image already has included.
    const bytes rewrite = pattern(1, 0x65);
    serve_together(adapter, disk,
                   {{4, cdb10(op_read10, 0, 16), {}},
                    {5, cdb10(op_write10, 3, 1), rewrite},
                    {6, cdb10(op_write10, 5000, 2), pattern(2, 0x07)},
                    {7, cdb10(op_read10, 9000, 1), {}},
                    {8, cdb_of(6, {0x00}), {}},         // TEST UNIT READY
                    {9, cdb_of(10, {0x35}), {}}});      // SYNCHRONIZE CACHE(10)
    EXPECT_TRUE(completion_of(4).sense.empty());
    EXPECT_EQ(completion_of(4).data_in.size(), first.size());
    EXPECT_TRUE(completion_of(5).sense.empty()) << "a block the image has needs no room";
    EXPECT_EQ(completion_of(6).sense, medium_error);
    EXPECT_TRUE(completion_of(7).sense.empty());
    EXPECT_EQ(completion_of(7).data_in, zeros(block)) << "a block never written reads as zeros";
    EXPECT_TRUE(completion_of(8).sense.empty());
    EXPECT_TRUE(completion_of(9).sense.empty());
    EXPECT_EQ(disk.outstanding(), 0u);

    // Read again in turn, now that the rewrite of block 3 has surely landed.
    serve_in_turn({{10, cdb10(op_read10, 0, 16)}});
    bytes expected = first;
    std::copy(rewrite.begin(), rewrite.end(), expected.begin() + 3 * block);
    EXPECT_EQ(completion_of(10).data_in, expected);
    disk.close();
    EXPECT_EQ(image_bytes(0, expected.size()), expected);
}

struct failing_completion_case {
    const char* name;
    ostrel::user::fault::call call;
    DWORD error;
};

class one_failing_completion : public engine_fixture, public ::testing::WithParamInterface<failing_completion_case> {};

// Eight commands in flight, four writes and four reads; the second
// completion of the chosen kind fails. That command alone ends in MEDIUM
// ERROR, and it changed nothing.
TEST_P(one_failing_completion, ends_that_command_alone_in_medium_error) {
    if (!ostrel::user::fault::supported()) GTEST_SKIP() << "no fault injection on this build";
    const auto& c = GetParam();
    const std::vector<std::uint32_t> write_lbas{10, 20, 30, 40}, read_lbas{50, 60, 70, 80};
    prepare_image(vdisk::image_size);
    for (std::uint32_t lba : write_lbas) prepare_image(vdisk::image_size, lba * block, pattern(1, 0x11));
    for (std::uint32_t lba : read_lbas) prepare_image(vdisk::image_size, lba * block, pattern(1, static_cast<std::uint8_t>(lba)));
    open_image();

    std::vector<std::tuple<std::uint64_t, byte_vector, bytes>> commands;
    for (std::size_t i = 0; i < write_lbas.size(); ++i) {
        commands.emplace_back(i, cdb10(op_write10, write_lbas[i], 1), pattern(1, static_cast<std::uint8_t>(0x80 + i)));
        commands.emplace_back(100 + i, cdb10(op_read10, read_lbas[i], 1), bytes{});
    }
    {
        ostrel::user::fault::scoped failing(c.call, c.error, 1, 1);
        serve_together(adapter, disk, commands);
        EXPECT_EQ(ostrel::user::fault::fired(c.call), 1u);
    }
    EXPECT_EQ(disk.outstanding(), 0u);
    ASSERT_EQ(adapter.completions.size(), commands.size());

    const bool writes_fail = c.call == ostrel::user::fault::call::WriteCompletion;
    unsigned failed = 0;
    for (std::size_t i = 0; i < write_lbas.size(); ++i) {
        const auto& done = completion_of(i);
        const bytes on_image = image_bytes(write_lbas[i] * block, block);
        if (!done.sense.empty()) {
            EXPECT_TRUE(writes_fail) << "write " << i << " failed though only reads were made to";
            EXPECT_EQ(done.sense, medium_error);
            EXPECT_EQ(on_image, pattern(1, 0x11)) << "the failed write changed its block";
            ++failed;
        } else {
            EXPECT_EQ(on_image, pattern(1, static_cast<std::uint8_t>(0x80 + i))) << "write " << i;
        }
    }
    for (std::size_t i = 0; i < read_lbas.size(); ++i) {
        const auto& done = completion_of(100 + i);
        if (!done.sense.empty()) {
            EXPECT_FALSE(writes_fail) << "read " << i << " failed though only writes were made to";
            EXPECT_EQ(done.sense, medium_error);  // its data-in is dropped by the adapter
            ++failed;
        } else {
            EXPECT_EQ(done.data_in, pattern(1, static_cast<std::uint8_t>(read_lbas[i]))) << "read " << i;
        }
    }
    EXPECT_EQ(failed, 1u);

    // Serving goes on: the next commands are served.
    serve_in_turn({{200, cdb10(op_write10, 90, 1), pattern(1, 0x5A)}, {201, cdb10(op_read10, 90, 1)}});
    EXPECT_TRUE(completion_of(200).sense.empty());
    EXPECT_EQ(completion_of(201).data_in, pattern(1, 0x5A));
    disk.close();
}

INSTANTIATE_TEST_SUITE_P(
    image_faults, one_failing_completion,
    ::testing::Values(failing_completion_case{"write_eio", ostrel::user::fault::call::WriteCompletion, ERROR_IO_DEVICE},
                      failing_completion_case{"write_enospc", ostrel::user::fault::call::WriteCompletion, ERROR_DISK_FULL},
                      failing_completion_case{"read_eio", ostrel::user::fault::call::ReadCompletion, ERROR_IO_DEVICE}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

}  // namespace ostrel::soak::testing
