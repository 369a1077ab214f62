// The host's log lines: time stamp and level, or the journal's prefix,
// which levels each verbosity lets through, and how often one source may
// write.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/host_log/host_log.h"
#include "server/host_log/log_rate_limit.h"

namespace ostrel::server::testing {
namespace {

// The room is tested from the inside.
using namespace ostrel::server::host_log;

// 2026-12-20T14:50:01.123Z
const auto sample_time = std::chrono::system_clock::time_point(std::chrono::milliseconds(1797778201123));

TEST(HostLog, ALineCarriesTimeAndLevelOrTheJournalsPriority) {
    struct row {
        log_level level;
        bool journal;
        const char* message;
        const char* line;
    } rows[] = {
        {log_level::notice, false, "serving 1 adapter in /run/ostrel",
         "2026-12-20T14:50:01.123Z notice ostrel-host: serving 1 adapter in /run/ostrel\n"},
        {log_level::error, false, "boom", "2026-12-20T14:50:01.123Z error ostrel-host: boom\n"},
        {log_level::warning, true, "CHAP failed", "<4>ostrel-host: CHAP failed\n"},
        {log_level::debug, true, "x", "<7>ostrel-host: x\n"},
        // A message with a line feed (an error text from elsewhere) stays one line.
        {log_level::info, false, "first\nsecond", "2026-12-20T14:50:01.123Z info ostrel-host: first second\n"},
    };
    for (const auto& r : rows) EXPECT_EQ(format_log_line(r.level, r.message, sample_time, r.journal), r.line);
}

TEST(HostLog, VerbosityChoosesTheLevelsLogged) {
    struct row {
        int verbosity;
        log_level lowest_logged;  // the least severe level still logged
    } rows[] = {
        {0, log_level::notice}, {1, log_level::info},   {2, log_level::debug},  {5, log_level::debug},
        {-1, log_level::warning}, {-2, log_level::error}, {-9, log_level::error},
    };
    const log_level all[] = {log_level::error, log_level::warning, log_level::notice, log_level::info,
                             log_level::debug};
    for (const auto& r : rows) {
        set_log_verbosity(r.verbosity);
        for (log_level level : all)
            EXPECT_EQ(log_enabled(level), level <= r.lowest_logged)
                << "verbosity " << r.verbosity << ", " << level_name(level);
    }
    set_log_verbosity(0);
}

TEST(HostLog, TheJournalIsRecognisedByItsDeviceAndInode) {
    char path[] = "/tmp/ostrel-log-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    struct stat status {};
    ASSERT_EQ(fstat(fd, &status), 0);
    const std::string device = std::to_string(status.st_dev);
    const std::string inode = std::to_string(status.st_ino);
    EXPECT_TRUE(is_journal_stream(fd, (device + ":" + inode).c_str()));
    EXPECT_FALSE(is_journal_stream(fd, (device + ":" + std::to_string(status.st_ino + 1)).c_str()));
    EXPECT_FALSE(is_journal_stream(fd, nullptr));
    EXPECT_FALSE(is_journal_stream(fd, "garbage"));
    close(fd);
    unlink(path);
}

// A source failing over and over: the burst at once, then one line a
// period, each saying how many were held back; quiet for long, it gets its
// burst back.
TEST(LogRateLimit, ABurstThenOneLineAPeriodEachCountingTheHeldBack) {
    using std::chrono::milliseconds;
    const log_rate_settings settings{3, milliseconds(1000)};
    const auto start = log_rate_limit::clock::time_point(std::chrono::hours(1));
    struct step {
        milliseconds at;
        std::optional<std::uint64_t> admitted;  // nullopt: held back; else the count said with it
    } steps[] = {
        {milliseconds(0), 0},   {milliseconds(1), 0},    {milliseconds(2), 0},  // the burst
        {milliseconds(3), std::nullopt}, {milliseconds(500), std::nullopt}, {milliseconds(999), std::nullopt},
        {milliseconds(1000), 3},                                      // one period on: the three held back
        {milliseconds(1001), std::nullopt}, {milliseconds(1999), std::nullopt},
        {milliseconds(2000), 2},
        {milliseconds(2500), std::nullopt},
        // Quiet for ten periods: the burst again, and the one held back said first.
        {milliseconds(12500), 1}, {milliseconds(12501), 0}, {milliseconds(12502), 0},
        {milliseconds(12503), std::nullopt},
    };
    log_rate_limit limit(settings);
    for (const auto& s : steps) {
        SCOPED_TRACE(s.at.count());
        EXPECT_EQ(limit.admit(start + s.at), s.admitted);
    }
}

}  // namespace
}  // namespace ostrel::server::testing
