// The per-disk counters: how a command's answer is classified, percentiles
// from the histogram, and which disks the table shows.
#include <gtest/gtest.h>

#include <thread>

#include "platform/kernel/storport.h"
#include "server/disk_stats/block_transfer.h"
#include "server/disk_stats/disk_stats_table.h"

namespace ostrel::server::testing {
namespace {

// The room is tested from the inside.
using namespace ostrel::server::disk_stats;

using std::chrono::microseconds;

TEST(DiskStats, AnswersAreClassifiedByKind) {
    struct row {
        std::uint8_t srb_status;
        std::uint8_t scsi_status;
        std::optional<error_kind> kind;  // none: success
    } rows[] = {
        {SRB_STATUS_SUCCESS, 0x00, std::nullopt},
        {SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, 0x02, error_kind::check_condition},
        {SRB_STATUS_ERROR, 0x08, error_kind::busy},
        {SRB_STATUS_ERROR, 0x28, error_kind::busy},
        {SRB_STATUS_BUSY, 0x00, error_kind::busy},
        {SRB_STATUS_NO_DEVICE, 0x00, error_kind::no_device},
        {SRB_STATUS_SELECTION_TIMEOUT | SRB_STATUS_QUEUE_FROZEN, 0x00, error_kind::no_device},
        {SRB_STATUS_ABORTED, 0x00, error_kind::aborted},
        {SRB_STATUS_TIMEOUT, 0x00, error_kind::aborted},
        {SRB_STATUS_SUCCESS, 0x40, error_kind::aborted},
        {SRB_STATUS_INVALID_REQUEST, 0x00, error_kind::refused},
        {SRB_STATUS_PENDING, 0x00, error_kind::refused},
        {SRB_STATUS_DATA_OVERRUN, 0x00, error_kind::other},
        // A success SrbStatus with a status that is not GOOD is no success.
        {SRB_STATUS_SUCCESS, 0x18, error_kind::busy},
    };
    for (const auto& r : rows) {
        command_record record = record_of(r.srb_status, r.scsi_status, 0, 0, microseconds(1));
        EXPECT_EQ(record.failed, r.kind.has_value()) << int(r.srb_status) << "/" << int(r.scsi_status);
        if (r.kind) EXPECT_EQ(record.kind, *r.kind) << int(r.srb_status) << "/" << int(r.scsi_status);
    }
}

TEST(DiskStats, PercentilesAreTheBoundsOfTheBucketsThatHoldThem) {
    disk_counters counters;
    // 90 commands of 10 us (bucket [8, 16)), 9 of 100 us ([64, 128)), one of 5000 us.
    for (int i = 0; i < 90; ++i) counters.record(record_of(SRB_STATUS_SUCCESS, 0, 512, 0, microseconds(10)));
    for (int i = 0; i < 9; ++i) counters.record(record_of(SRB_STATUS_SUCCESS, 0, 0, 4096, microseconds(100)));
    counters.record(record_of(SRB_STATUS_NO_DEVICE, 0, 0, 0, microseconds(5000)));
    disk_snapshot s = counters.snapshot();
    EXPECT_EQ(s.commands, 100u);
    EXPECT_EQ(s.bytes_read, 90u * 512);
    EXPECT_EQ(s.bytes_written, 9u * 4096);
    EXPECT_EQ(s.error_total(), 1u);
    EXPECT_EQ(s.errors[static_cast<std::size_t>(error_kind::no_device)], 1u);
    EXPECT_EQ(s.latency_percentile_us(0.50), 15u);
    EXPECT_EQ(s.latency_percentile_us(0.90), 15u);
    EXPECT_EQ(s.latency_percentile_us(0.91), 127u);
    EXPECT_EQ(s.latency_percentile_us(0.99), 127u);
    EXPECT_EQ(s.latency_percentile_us(0.999), 5000u) << "never beyond the longest seen";
    EXPECT_EQ(s.latency_max_us, 5000u);
    EXPECT_EQ(disk_snapshot{}.latency_percentile_us(0.5), 0u);
}

TEST(DiskStats, LatenciesFallInPowerOfTwoBuckets) {
    struct row {
        std::chrono::nanoseconds latency;
        std::size_t bucket;
    } rows[] = {
        {std::chrono::nanoseconds(300), 0}, {microseconds(1), 0},  {microseconds(2), 1},
        {microseconds(3), 1},              {microseconds(4), 2},  {microseconds(1023), 9},
        {microseconds(1024), 10},          {std::chrono::hours(24 * 365), latency_buckets - 1},
    };
    for (const auto& r : rows) EXPECT_EQ(latency_bucket(r.latency), r.bucket) << r.latency.count();
}

TEST(DiskStats, TheTableShowsUsedDisksOfRunningAdaptersOnly) {
    disk_stats_table table;
    EXPECT_EQ(table.counters(0, 0), nullptr) << "no such adapter yet";
    table.adapter_added(3);
    table.adapter_added(7);
    ASSERT_NE(table.counters(7, 2), nullptr);
    EXPECT_EQ(table.counters(7, counted_targets), nullptr);
    table.counters(7, 2)->record(record_of(SRB_STATUS_SUCCESS, 0, 4096, 0, microseconds(5)));
    table.counters(3, 0)->record(record_of(SRB_STATUS_SUCCESS, 0, 0, 512, microseconds(5)));

    auto all = table.rows(std::nullopt, std::nullopt);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].adapter, 3u);
    EXPECT_EQ(all[1].adapter, 7u);
    EXPECT_EQ(all[1].target, 2u);
    EXPECT_EQ(all[1].counts.bytes_read, 4096u);
    EXPECT_EQ(table.rows(7u, std::nullopt).size(), 1u);
    auto unused = table.rows(7u, 9u);
    ASSERT_EQ(unused.size(), 1u) << "a disk asked for is shown even unused";
    EXPECT_EQ(unused[0].counts.commands, 0u);

    // A removed adapter's slot is free for a new one, whose counts start at 0.
    disk_counters* old = table.counters(3, 0);
    table.adapter_removed(3);
    EXPECT_EQ(table.counters(3, 0), nullptr);
    EXPECT_EQ(table.rows(std::nullopt, std::nullopt).size(), 1u);
    table.adapter_added(8);
    ASSERT_NE(table.counters(8, 0), nullptr);
    EXPECT_NE(table.counters(8, 0), old);
    EXPECT_EQ(table.counters(8, 0)->snapshot().commands, 0u);
    EXPECT_EQ(old->snapshot().commands, 1u) << "still alive for a command that was finishing";
}

TEST(DiskStats, CommandsCountedFromManyThreadsAreAllThere) {
    disk_stats_table table;
    table.adapter_added(0);
    constexpr int threads = 8;
    constexpr int each = 5000;
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([&table, t] {
            for (int i = 0; i < each; ++i)
                table.counters(0, 0)->record(record_of(SRB_STATUS_SUCCESS, 0, 1, 2, microseconds(t + 1)));
        });
    for (auto& thread : running) thread.join();
    disk_snapshot s = table.counters(0, 0)->snapshot();
    EXPECT_EQ(s.commands, std::uint64_t{threads} * each);
    EXPECT_EQ(s.bytes_read, std::uint64_t{threads} * each);
    EXPECT_EQ(s.bytes_written, 2 * std::uint64_t{threads} * each);
    EXPECT_EQ(s.latency_max_us, std::uint64_t{threads});
}

TEST(FailedTransfers, ReadsAndWritesAreKnownWithTheirBlocks) {
    using bytes = std::vector<std::uint8_t>;
    struct row {
        bytes cdb;
        const char* name;  // nullptr: no read or write
        bool writes;
        std::uint64_t lba;
        std::uint32_t blocks;
    } rows[] = {
        {{0x08, 0xFF, 0x12, 0x34, 0x00, 0x00}, "READ(6)", false, 0x1F1234, 256},  // 21 bits; length 0 is 256
        {{0x0A, 0x00, 0x00, 0x10, 0x08, 0x00}, "WRITE(6)", true, 0x10, 8},
        {{0x28, 0, 0x01, 0x02, 0x03, 0x04, 0, 0x01, 0x00, 0}, "READ(10)", false, 0x01020304, 256},
        {{0x2A, 0, 0, 0, 0x08, 0x00, 0, 0, 0x08, 0}, "WRITE(10)", true, 2048, 8},
        {{0xA8, 0, 0, 0, 0, 0x07, 0, 0x01, 0, 0, 0, 0}, "READ(12)", false, 7, 0x010000},
        {{0xAA, 0, 0, 0, 0, 0x07, 0, 0, 0, 0x02, 0, 0}, "WRITE(12)", true, 7, 2},
        {{0x88, 0, 0x01, 0, 0, 0, 0, 0, 0, 0x05, 0, 0, 0, 0x10, 0, 0}, "READ(16)", false, 0x0100000000000005, 16},
        {{0x8A, 0, 0, 0, 0, 0x01, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0, 0}, "WRITE(16)", true, 0x0100000000, 256},
        {{0x28, 0, 0, 0, 0, 0}, nullptr, false, 0, 0},  // too short for its fields
        {{0x12, 0, 0, 0, 36, 0}, nullptr, false, 0, 0},  // INQUIRY
        {{}, nullptr, false, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name ? r.name : "none");
        auto transfer = transfer_of(r.cdb);
        ASSERT_EQ(transfer.has_value(), r.name != nullptr);
        if (!transfer) continue;
        EXPECT_STREQ(transfer->name, r.name);
        EXPECT_EQ(transfer->writes, r.writes);
        EXPECT_EQ(transfer->lba, r.lba);
        EXPECT_EQ(transfer->blocks, r.blocks);
    }
}

TEST(FailedTransfers, TheLineNamesTheDiskTheBlocksAndHowItFailed) {
    using bytes = std::vector<std::uint8_t>;
    // Fixed-format sense: MEDIUM ERROR, UNRECOVERED READ ERROR.
    const bytes medium_error{0x70, 0, 0x03, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0x11, 0x00, 0, 0, 0, 0};
    const block_transfer read{"READ(10)", false, 4096, 8};
    const block_transfer write{"WRITE(16)", true, 12, 1};
    struct row {
        const char* what;
        block_transfer transfer;
        std::uint8_t srb_status;
        std::uint8_t scsi_status;
        bytes sense;
        std::uint64_t held_back;
        const char* line;
    } rows[] = {
        {"medium error", read, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, 0x02, medium_error, 0,
         "adapter 1 target 3: READ(10) of 8 blocks at LBA 4096 failed: CHECK CONDITION, sense key 0x3 asc 0x11 "
         "ascq 0x00 (MEDIUM ERROR, UNRECOVERED READ ERROR)"},
        {"after some held back", read, SRB_STATUS_ERROR | SRB_STATUS_AUTOSENSE_VALID, 0x02, medium_error, 41,
         "adapter 1 target 3: READ(10) of 8 blocks at LBA 4096 failed: CHECK CONDITION, sense key 0x3 asc 0x11 "
         "ascq 0x00 (MEDIUM ERROR, UNRECOVERED READ ERROR); 41 more failed transfers on this disk were not logged"},
        {"no answer from the disk", write, SRB_STATUS_TIMEOUT, 0x00, {}, 0,
         "adapter 1 target 3: WRITE(16) of 1 blocks at LBA 12 failed: SRB_STATUS_TIMEOUT"},
        {"check condition without sense", write, SRB_STATUS_ERROR, 0x02, {}, 0,
         "adapter 1 target 3: WRITE(16) of 1 blocks at LBA 12 failed: CHECK CONDITION, no sense data"},
        {"busy", write, SRB_STATUS_ERROR, 0x08, {}, 0,
         "adapter 1 target 3: WRITE(16) of 1 blocks at LBA 12 failed: BUSY"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(failed_transfer_line(1, 3, r.transfer, r.srb_status, r.scsi_status, r.sense, r.held_back), r.line);
    }
}

}  // namespace
}  // namespace ostrel::server::testing
