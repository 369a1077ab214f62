// The image file: its creation and size, where blocks land, and how reads
// and writes end, on real files.
#include <gtest/gtest.h>

#include "platform/user/fault_injection.h"
#include "tests/engine/engine_fixture.h"

namespace ostrel::engine::testing {

namespace {

constexpr std::uint64_t mib = 1 << 20;
constexpr std::uint64_t image_size = 256 * mib;
constexpr std::size_t block = 4096;

const bytes medium_error = hex("70 00 03 00 00 00 00 0A 00 00 00 00 00 00 00 00 00 00");
const bytes invalid_field_in_cdb = hex("70 00 05 00 00 00 00 0A 00 00 00 00 24 00 00 00 00 00");

// Distinct bytes per block, so a block at the wrong offset shows.
bytes pattern(std::size_t blocks, std::uint8_t seed) {
    bytes out(blocks * block);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(seed + i / block * 7 + i % 251);
    return out;
}

class image_store : public engine_fixture {};

TEST_F(image_store, creates_a_missing_image_of_256_mib) {
    ASSERT_FALSE(std::filesystem::exists(image_path));
    open_image();
    EXPECT_EQ(std::filesystem::file_size(image_path), image_size);
    disk.close();
}

struct resize_case {
    const char* name;
    std::uint64_t size_before;
};

class existing_image : public engine_fixture, public ::testing::WithParamInterface<resize_case> {};

// Cut or extended to exactly 256 MiB; the blocks it keeps keep their data,
// and blocks added by extension read as zero.
TEST_P(existing_image, is_given_exactly_256_mib) {
    const bytes first_block = pattern(1, 3);
    prepare_image(GetParam().size_before, 0, first_block);
    open_image();
    EXPECT_EQ(std::filesystem::file_size(image_path), image_size);

    serve_in_turn({{1, cdb10(op_read10, 0, 1)}, {2, cdb10(op_read10, 0xFFFF, 1)}});
    EXPECT_EQ(completion_of(1).data_in, first_block);
    EXPECT_EQ(completion_of(2).data_in, bytes(block, 0));
    disk.close();
}

INSTANTIATE_TEST_SUITE_P(engine, existing_image,
                         ::testing::Values(resize_case{"one_gib_is_cut", 1024 * mib},
                                           resize_case{"hundred_mib_is_extended", 100 * mib}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(image_store, lets_no_second_writer_open_the_image) {
    open_image();
    scripted_adapter other_adapter;
    vdisk other(other_adapter);
    try {
        other.open(image_path.wstring());
        FAIL() << "a second writer opened the image";
    } catch (const win::windows_error& error) {
        EXPECT_EQ(error.code().value(), ERROR_SHARING_VIOLATION);
    }
    disk.close();
}

TEST_F(image_store, raises_the_system_error_when_the_image_cannot_be_opened) {
    try {
        disk.open((directory.path() / "missing" / "vdisk.dat").wstring());
        FAIL() << "opened";
    } catch (const win::windows_error& error) {
        EXPECT_EQ(error.code().value(), ERROR_PATH_NOT_FOUND);
    }
}

struct open_fault_case {
    const char* name;
    ostrel::user::fault::call call;
    bool fails_open;  // false: the failure is ignored
};

class image_open_faults : public engine_fixture, public ::testing::WithParamInterface<open_fault_case> {};

TEST_P(image_open_faults, are_ignored_only_in_the_sparse_marking) {
    if (!ostrel::user::fault::supported()) GTEST_SKIP() << "no fault injection on this build";
    const open_fault_case& c = GetParam();
    {
        ostrel::user::fault::scoped failing(c.call, ERROR_INVALID_FUNCTION);
        if (c.fails_open) {
            try {
                open_image();
                FAIL() << "opened";
            } catch (const win::windows_error& error) {
                EXPECT_EQ(error.code().value(), ERROR_INVALID_FUNCTION);
            }
        } else {
            EXPECT_NO_THROW(open_image());
            EXPECT_EQ(std::filesystem::file_size(image_path), image_size);
        }
        EXPECT_EQ(ostrel::user::fault::fired(c.call), 1u);
    }
    // The handle stays with the engine whatever failed after the file opened,
    // so the orderly close closes it.
    EXPECT_NO_THROW(disk.close());
}

INSTANTIATE_TEST_SUITE_P(
    engine, image_open_faults,
    ::testing::Values(open_fault_case{"no_event_for_sparse_marking", ostrel::user::fault::call::CreateEventW, false},
                      open_fault_case{"sparse_marking_refused", ostrel::user::fault::call::DeviceIoControl, false},
                      open_fault_case{"size_not_set_by_file_pointer", ostrel::user::fault::call::SetFilePointerEx, true},
                      open_fault_case{"size_not_set_by_end_of_file", ostrel::user::fault::call::SetEndOfFile, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct round_trip_case {
    const char* name;
    byte_vector write_cdb;
    byte_vector read_cdb;
    std::uint64_t lba;
    std::size_t blocks;
};

const round_trip_case round_trip_cases[] = {
    {"ten_byte_first_block", cdb10(op_write10, 0, 1), cdb10(op_read10, 0, 1), 0, 1},
    {"ten_byte_middle", cdb10(op_write10, 0x1234, 3), cdb10(op_read10, 0x1234, 3), 0x1234, 3},
    {"ten_byte_last_block", cdb10(op_write10, 0xFFFF, 1), cdb10(op_read10, 0xFFFF, 1), 0xFFFF, 1},
    {"twelve_byte", cdb12(op_write10, 0x200, 2), cdb12(op_read10, 0x200, 2), 0x200, 2},
    {"sixteen_byte", cdb16(op_write16, 0xFFF0, 16), cdb16(op_read16, 0xFFF0, 16), 0xFFF0, 16},
    {"thirty_two_byte", cdb32(sa_write32, 0x8000, 4), cdb32(sa_read32, 0x8000, 4), 0x8000, 4},
};

class block_round_trip : public engine_fixture, public ::testing::WithParamInterface<round_trip_case> {};

// Block n is at byte n * 4096 of the file, and a read returns what was written.
TEST_P(block_round_trip, puts_block_n_at_byte_n_times_4096) {
    const round_trip_case& c = GetParam();
    open_image();
    const bytes data = pattern(c.blocks, 0x40);
    serve_in_turn({{1, c.write_cdb, data}, {2, c.read_cdb}});

    EXPECT_TRUE(completion_of(1).sense.empty());
    EXPECT_EQ(completion_of(1).data_out_size, data.size());
    EXPECT_TRUE(completion_of(2).sense.empty());
    EXPECT_EQ(completion_of(2).data_in, data);
    disk.close();
    EXPECT_EQ(image_bytes(c.lba * block, data.size()), data);
    if (c.lba > 0) {
        EXPECT_EQ(image_bytes((c.lba - 1) * block, block), bytes(block, 0)) << "block before touched";
    }
}

INSTANTIATE_TEST_SUITE_P(engine, block_round_trip, ::testing::ValuesIn(round_trip_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(image_store, reads_the_last_block_from_byte_0x0ffff000) {
    const bytes last = pattern(1, 0x99);
    prepare_image(image_size, 0x0FFFF000, last);
    open_image();
    serve_in_turn({{1, cdb10(op_read10, 0xFFFF, 1)}});
    EXPECT_EQ(completion_of(1).data_in, last);
    disk.close();
}

// 65536 blocks from LBA 0 are one 256 MiB read.
TEST_F(image_store, reads_the_whole_disk_at_once) {
    const bytes last = pattern(1, 0x21);
    prepare_image(image_size, image_size - block, last);
    open_image();
    std::size_t size = 0;
    bool tail_matches = false;
    adapter.inspect_data_in = [&](std::uint64_t, const data_buffer& data_in) {
        size = data_in.size();
        tail_matches = size == image_size && std::equal(last.begin(), last.end(), data_in.end() - block);
    };
    serve_in_turn({{1, cdb16(op_read16, 0, 65536)}});
    EXPECT_TRUE(completion_of(1).sense.empty());
    EXPECT_EQ(size, image_size);
    EXPECT_TRUE(tail_matches);
    disk.close();
}

TEST_F(image_store, writes_only_the_transfer_and_reports_it_consumed) {
    open_image();
    bytes data_out = pattern(1, 0x10);
    const bytes surplus(512, 0xCD);
    data_out.insert(data_out.end(), surplus.begin(), surplus.end());
    serve_in_turn({{1, cdb10(op_write10, 5, 1), data_out}});

    EXPECT_TRUE(completion_of(1).sense.empty());
    EXPECT_EQ(completion_of(1).data_out_size, block);
    disk.close();
    EXPECT_EQ(image_bytes(5 * block, block), pattern(1, 0x10));
    EXPECT_EQ(image_bytes(6 * block, block), bytes(block, 0)) << "surplus bytes written";
}

TEST_F(image_store, writes_nothing_when_the_data_out_is_one_byte_short) {
    open_image();
    serve_in_turn({{1, cdb10(op_write10, 5, 1), bytes(block - 1, 0xAB)}});
    EXPECT_EQ(completion_of(1).sense, invalid_field_in_cdb);
    disk.close();
    EXPECT_EQ(image_bytes(5 * block, block), bytes(block, 0));
}

// Transfers of zero bytes still go through the file and complete GOOD.
TEST_F(image_store, completes_empty_transfers_good) {
    open_image();
    serve_in_turn({
        {1, cdb10(op_write10, 7, 0)},
        {2, cdb10(op_read10, 65536, 0)},
        {3, cdb16(op_read16, 65536, 0)},
        {4, cdb_of(6, {op_read10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},  // no LBA or length fields: 0 and 0
        {5, cdb_of(6, {op_write10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
    });
    ASSERT_EQ(adapter.completions.size(), 5u);
    for (const auto& c : adapter.completions) {
        EXPECT_TRUE(c.sense.empty()) << "tag " << c.tag;
        EXPECT_EQ(c.data_in_size, 0u) << "tag " << c.tag;
        EXPECT_EQ(c.data_out_size, 0u) << "tag " << c.tag;
    }
    EXPECT_EQ(disk.outstanding(), 0u);
    disk.close();
}

TEST_F(image_store, hands_reads_and_writes_4096_aligned_buffers) {
    open_image();
    serve_in_turn({{1, cdb10(op_write10, 0, 3), pattern(3, 1)}, {2, cdb10(op_read10, 0, 1)},
                   {3, cdb16(op_read16, 0, 17)}});
    for (const auto& c : adapter.completions) {
        const std::uintptr_t address = c.tag == 1 ? c.data_out_address : c.data_in_address;
        EXPECT_EQ(address % 4096, 0u) << "tag " << c.tag;
    }
    disk.close();
}

struct failed_io_case {
    const char* name;
    ostrel::user::fault::call call;
    byte_vector cdb;
    bytes data_out;
};

class failed_transfer : public engine_fixture, public ::testing::WithParamInterface<failed_io_case> {};

// A read or write that the file system fails ends in MEDIUM ERROR with no data.
TEST_P(failed_transfer, ends_in_medium_error) {
    if (!ostrel::user::fault::supported()) GTEST_SKIP() << "no fault injection on this build";
    const failed_io_case& c = GetParam();
    const bytes before = pattern(1, 0x55);
    prepare_image(image_size, 9 * block, before);
    open_image();
    {
        ostrel::user::fault::scoped failing(c.call, ERROR_IO_DEVICE);
        serve_in_turn({{1, c.cdb, c.data_out}});
        EXPECT_EQ(ostrel::user::fault::fired(c.call), 1u);
    }
    EXPECT_EQ(completion_of(1).sense, medium_error);
    EXPECT_EQ(disk.outstanding(), 0u);
    disk.close();
    EXPECT_EQ(image_bytes(9 * block, block), before);
}

INSTANTIATE_TEST_SUITE_P(
    engine, failed_transfer,
    ::testing::Values(failed_io_case{"read", ostrel::user::fault::call::ReadCompletion, cdb10(op_read10, 9, 1), {}},
                      failed_io_case{"write", ostrel::user::fault::call::WriteCompletion, cdb10(op_write10, 9, 1), bytes(4096, 1)}),
    [](const auto& info) { return std::string(info.param.name); });

// A read that returns fewer bytes than asked, with no error (the image cut
// short under the engine), must not end GOOD with zeros for data.
TEST_F(image_store, fails_a_read_that_comes_back_short) {
    open_image();
#if defined(_WIN32)
    GTEST_SKIP() << "Windows cuts no file short under a handle that does not share writing";
#endif
    std::filesystem::resize_file(image_path, 128 * mib);
    serve_in_turn({{1, cdb10(op_read10, 0xFFFF, 1)}, {2, cdb10(op_read10, 0x7FFF, 2)}, {3, cdb10(op_read10, 0, 1)}});
    EXPECT_EQ(completion_of(1).sense, medium_error) << "nothing there";
    EXPECT_EQ(completion_of(2).sense, medium_error) << "half there";
    EXPECT_TRUE(completion_of(3).sense.empty());
    disk.close();
}

// Without unbuffered I/O the platform opens the image write-through only;
// serving works the same.
TEST_F(image_store, serves_on_a_file_system_without_direct_io) {
    if (!ostrel::user::fault::supported()) GTEST_SKIP() << "no fault injection on this build";
    ostrel::user::fault::scoped no_direct_io(ostrel::user::fault::call::DirectIo, 0, ostrel::user::fault::always);
    open_image();
    const bytes data = pattern(2, 0x77);
    serve_in_turn({{1, cdb10(op_write10, 100, 2), data}, {2, cdb10(op_read10, 100, 2)}});
    EXPECT_EQ(completion_of(2).data_in, data);
    disk.close();
    EXPECT_EQ(image_bytes(100 * block, data.size()), data);
}

}  // namespace

}  // namespace ostrel::engine::testing
