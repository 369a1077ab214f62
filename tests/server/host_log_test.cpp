// The host's log lines: time stamp and level, or the journal's prefix, and
// which levels each verbosity lets through.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/host_log/host_log.h"

namespace ostrel_host {
namespace {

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

}  // namespace
}  // namespace ostrel_host
