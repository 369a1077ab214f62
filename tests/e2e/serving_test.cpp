// kelvad serving its disk through the whole path: SCSI commands from the
// host's in-process API, through the driver and the device transport, to
// kelvad in its own process and its image file; and how it stops.
#include <signal.h>

#include "tests/e2e/kelvad_fixture.h"

namespace ostrel::e2e::testing {
namespace {

constexpr std::size_t inquiry_length = 36;
constexpr std::size_t vendor_at = 8, vendor_end = 16;
constexpr std::size_t capacity_length = 8;

std::uint32_t big_endian32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return std::uint32_t{bytes[at]} << 24 | std::uint32_t{bytes[at + 1]} << 16 | std::uint32_t{bytes[at + 2]} << 8 |
           bytes[at + 3];
}

class serving : public kelvad_test {
protected:
    void SetUp() override { start_host(); }
    const std::string image = dir / "disk.img";
};

TEST_F(serving, TheDiskAppearsAndAnswersThroughTheWholePath) {
    auto kelvad = serving_kelvad(image);

    scsi_outcome inquiry = host->run(0, {0, cdb::inquiry(inquiry_length), {}, inquiry_length});
    ASSERT_EQ(inquiry.srb_status, srb_status_success);
    ASSERT_EQ(inquiry.data_in.size(), inquiry_length);
    EXPECT_EQ(inquiry.data_in[0], 0x00) << "a direct-access block device";
    EXPECT_EQ(std::string(inquiry.data_in.begin() + vendor_at, inquiry.data_in.begin() + vendor_end), "Talvenix");

    scsi_outcome capacity = host->run(0, {0, cdb::read_capacity10(), {}, capacity_length});
    ASSERT_EQ(capacity.srb_status, srb_status_success);
    ASSERT_EQ(capacity.data_in.size(), capacity_length);
    EXPECT_EQ(big_endian32(capacity.data_in, 0), block_count - 1) << "the last LBA";
    EXPECT_EQ(big_endian32(capacity.data_in, 4), block_size);

    constexpr std::uint32_t lba = 4321;
    constexpr std::uint16_t blocks = 3;
    const auto written = pattern(blocks * block_size, 0x5A);
    scsi_outcome write = host->run(0, {0, cdb::write10(lba, blocks), written, 0});
    ASSERT_EQ(write.srb_status, srb_status_success);
    EXPECT_EQ(write.scsi_status, scsi_status_good);
    EXPECT_EQ(read_file_range(image, std::uint64_t{lba} * block_size, written.size()), written)
        << "the acknowledged data are in the image file";

    scsi_outcome read = host->run(0, {0, cdb::read10(lba, blocks), {}, blocks * block_size});
    ASSERT_EQ(read.srb_status, srb_status_success);
    EXPECT_EQ(read.data_in, written);

    kelvad->signal(SIGINT);
    EXPECT_EQ(kelvad->wait_exit(), 0);
    EXPECT_TRUE(is_orderly_output(kelvad->output())) << kelvad->output();
    EXPECT_TRUE(host->wait_for_disk(0, 0, false));
}

// Frames far larger than the sockets' buffers: the data-out of a WRITE
// reaches kelvad in one reply, the data-in of a READ comes back in one
// request, each written and read in many pieces.
TEST_F(serving, LargeTransfersCrossTheTransportWhole) {
    auto kelvad = serving_kelvad(image);
    constexpr std::uint32_t lba = 1000;
    constexpr std::uint16_t blocks = 4096;  // 16 MiB
    const auto written = pattern(std::size_t{blocks} * block_size, 0x17);
    ASSERT_EQ(host->run(0, {0, cdb::write10(lba, blocks), written, 0}).srb_status, srb_status_success);
    EXPECT_EQ(read_file_range(image, std::uint64_t{lba} * block_size, written.size()), written);
    scsi_outcome read = host->run(0, {0, cdb::read10(lba, blocks), {}, std::uint32_t{blocks} * block_size});
    ASSERT_EQ(read.srb_status, srb_status_success);
    EXPECT_TRUE(read.data_in == written) << "the data read back differ";
    kelvad->signal(SIGINT);
    EXPECT_EQ(kelvad->wait_exit(), 0);
}

TEST_F(serving, CtrlCWithCommandsOutstandingStopsInOrderAndLosesNothingAcknowledged) {
    auto kelvad = serving_kelvad(image);

    constexpr unsigned writes = 96, reads = 32;
    std::vector<std::unique_ptr<command_in_flight>> sent_writes, sent_reads;
    std::vector<std::vector<std::uint8_t>> data;
    for (unsigned i = 0; i < writes; ++i) {
        data.push_back(pattern(block_size, static_cast<std::uint8_t>(i)));
        sent_writes.push_back(host->submit(0, {0, cdb::write10(i * 7, 1), data.back(), 0}));
    }
    for (unsigned i = 0; i < reads; ++i)
        sent_reads.push_back(host->submit(0, {0, cdb::read10(50000 + i, 1), {}, block_size}));
    kelvad->signal(SIGINT);

    EXPECT_EQ(kelvad->wait_exit(), 0);
    EXPECT_TRUE(is_orderly_output(kelvad->output())) << kelvad->output();
    EXPECT_TRUE(host->wait_for_disk(0, 0, false));

    unsigned acknowledged = 0;
    for (unsigned i = 0; i < writes; ++i) {
        auto outcome = sent_writes[i]->wait();
        ASSERT_TRUE(outcome) << "write " << i << " was never completed";
        if (outcome->srb_status == srb_status_success) {
            ++acknowledged;
            EXPECT_EQ(read_file_range(image, std::uint64_t{i} * 7 * block_size, block_size), data[i])
                << "acknowledged write " << i << " is not in the image";
        } else {
            EXPECT_EQ(outcome->srb_status, srb_status_no_device) << "write " << i;
        }
    }
    for (auto& read : sent_reads) {
        auto outcome = read->wait();
        ASSERT_TRUE(outcome);
        EXPECT_TRUE(outcome->srb_status == srb_status_success || outcome->srb_status == srb_status_no_device)
            << int(outcome->srb_status);
    }
    std::printf("%u of %u writes were acknowledged before the stop\n", acknowledged, writes);
}

TEST_F(serving, KilledItsCommandsEndWithNoDeviceAndTheNextKelvadGetsTheTargetAgain) {
    auto kelvad = serving_kelvad(image);

    // Stopped, it answers nothing: every command below is outstanding.
    kelvad->signal(SIGSTOP);
    std::vector<std::unique_ptr<command_in_flight>> outstanding;
    outstanding.push_back(host->submit(0, {0, cdb::test_unit_ready(), {}, 0}));
    outstanding.push_back(host->submit(0, {0, cdb::read10(10, 2), {}, 2 * block_size}));
    outstanding.push_back(host->submit(0, {0, cdb::write10(20, 1), pattern(block_size, 1), 0}));
    outstanding.push_back(host->submit(0, {0, cdb::read10(30, 1), {}, block_size}));
    for (auto& command : outstanding) EXPECT_FALSE(command->done());

    kelvad->signal(SIGKILL);
    EXPECT_EQ(kelvad->wait_exit(), 128 + SIGKILL);
    for (auto& command : outstanding) {
        auto outcome = command->wait();
        ASSERT_TRUE(outcome) << "a command of the killed program was never completed";
        EXPECT_EQ(outcome->srb_status, srb_status_no_device);
    }
    EXPECT_TRUE(host->wait_for_disk(0, 0, false));

    auto next = serving_kelvad(image, 0);
    EXPECT_EQ(host->run(0, {0, cdb::test_unit_ready(), {}, 0}).srb_status, srb_status_success);
    next->signal(SIGINT);
    EXPECT_EQ(next->wait_exit(), 0);
}

TEST_F(serving, ASecondInstanceOnTheSameImageFailsBeforeItAttaches) {
    auto first = serving_kelvad(image);
    run_result second = run_to_end(KELVAD_PROGRAM, {image}, kelvad_environment());
    EXPECT_EQ(second.code, 1);
    EXPECT_EQ(second.output, banner + "error 32: Another process has the file open in a way that excludes this one.\n");
    EXPECT_EQ(host->arrivals(0), std::vector<std::uint8_t>{0}) << "only the first instance ever attached";

    first->signal(SIGINT);
    EXPECT_EQ(first->wait_exit(), 0);
}

TEST_F(serving, ASecondInstanceOnAnotherImageBecomesTargetOne) {
    auto first = serving_kelvad(image, 0);
    const std::string other = dir / "other.img";
    auto second = serving_kelvad(other, 1);

    const auto data = pattern(block_size, 0x33);
    ASSERT_EQ(host->run(0, {1, cdb::write10(9, 1), data, 0}).srb_status, srb_status_success);
    EXPECT_EQ(read_file_range(other, 9 * block_size, block_size), data) << "target 1 is the second image";
    EXPECT_NE(read_file_range(image, 9 * block_size, block_size), data);

    for (auto* kelvad : {second.get(), first.get()}) {
        kelvad->signal(SIGINT);
        EXPECT_EQ(kelvad->wait_exit(), 0);
    }
}

TEST_F(serving, SixteenServeAtOnceAndASeventeenthIsRefused) {
    constexpr unsigned targets = 16;
    std::vector<std::unique_ptr<child_process>> running;
    for (unsigned i = 0; i < targets; ++i) running.push_back(start_kelvad({dir / ("disk" + std::to_string(i))}));
    for (unsigned i = 0; i < targets; ++i)
        ASSERT_TRUE(host->wait_for_disk(0, static_cast<std::uint8_t>(i), true)) << "target " << i;

    run_result seventeenth = run_to_end(KELVAD_PROGRAM, {dir / "disk16"}, kelvad_environment());
    EXPECT_EQ(seventeenth.code, 1);
    EXPECT_EQ(seventeenth.output, banner + "error 259: No more entries are available.\n");

    for (auto& kelvad : running) kelvad->signal(SIGINT);
    for (auto& kelvad : running) EXPECT_EQ(kelvad->wait_exit(), 0) << kelvad->output();
}

// The adapter's end while kelvad serves: its fetch fails with
// ERROR_DEVICE_NOT_CONNECTED and it shuts down in order.
TEST_F(serving, TheAdapterRemovedOrShutDownWhileServingEndsKelvadInOrder) {
    struct row {
        const char* event;
        void (served_host::*act)(unsigned);
        bool adapter_remains;
    } rows[] = {
        {"SCSI SHUTDOWN", &served_host::shutdown_adapter, true},
        {"removal", &served_host::remove_adapter, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.event);
        start_host();
        auto kelvad = serving_kelvad(image);
        // Commands in flight at the moment of the event.
        auto pending = host->submit(0, {0, cdb::read10(77, 1), {}, block_size});
        (host.get()->*r.act)(0);
        EXPECT_EQ(kelvad->wait_exit(), 0);
        EXPECT_TRUE(is_orderly_output(kelvad->output())) << kelvad->output();
        ASSERT_TRUE(pending->wait());

        if (r.adapter_remains) {
            // SHUTDOWN announces no bus change; a scan finds the target gone.
            host->rescan(0);
            EXPECT_TRUE(host->present_targets(0).empty());
            // The interface stays: the next kelvad attaches and gets target 0.
            auto next = serving_kelvad(image, 0);
            next->signal(SIGINT);
            EXPECT_EQ(next->wait_exit(), 0);
        } else {
            EXPECT_TRUE(host->interface_paths().empty());
            run_result next = run_to_end(KELVAD_PROGRAM, {image}, kelvad_environment());
            EXPECT_EQ(next.output, banner + "error: driver not present\n");
        }
        host.reset();
    }
}

}  // namespace
}  // namespace ostrel::e2e::testing
