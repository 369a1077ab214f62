#include "server/host_log/host_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace ostrel::server::host_log {
namespace {

constexpr const char* program_prefix = "ostrel-host: ";

std::atomic<int> threshold{static_cast<int>(log_level::notice)};
std::mutex write_mutex;

struct stream_kinds {
    bool out_is_journal;
    bool err_is_journal;
};

// Decided once: the streams do not change while the host runs.
const stream_kinds& kinds() {
    static const stream_kinds decided = [] {
        const char* named = std::getenv("JOURNAL_STREAM");
        return stream_kinds{is_journal_stream(STDOUT_FILENO, named), is_journal_stream(STDERR_FILENO, named)};
    }();
    return decided;
}

}  // namespace

const char* level_name(log_level level) {
    switch (level) {
    case log_level::error: return "error";
    case log_level::warning: return "warning";
    case log_level::notice: return "notice";
    case log_level::info: return "info";
    case log_level::debug: return "debug";
    }
    return "?";
}

void set_log_verbosity(int verbosity) {
    int level = static_cast<int>(log_level::notice) + verbosity;
    if (level < static_cast<int>(log_level::error)) level = static_cast<int>(log_level::error);
    if (level > static_cast<int>(log_level::debug)) level = static_cast<int>(log_level::debug);
    threshold.store(level, std::memory_order_relaxed);
}

bool log_enabled(log_level level) {
    return static_cast<int>(level) <= threshold.load(std::memory_order_relaxed);
}

bool is_journal_stream(int fd, const char* journal_stream) {
    if (journal_stream == nullptr) return false;
    std::uintmax_t device = 0, inode = 0;
    if (std::sscanf(journal_stream, "%ju:%ju", &device, &inode) != 2) return false;
    struct stat status {};
    if (fstat(fd, &status) != 0) return false;
    return static_cast<std::uintmax_t>(status.st_dev) == device && static_cast<std::uintmax_t>(status.st_ino) == inode;
}

std::string format_log_line(log_level level, std::string_view message, std::chrono::system_clock::time_point when,
                            bool journal) {
    std::string line;
    if (journal) {
        line = "<" + std::to_string(static_cast<int>(level)) + ">";
    } else {
        const auto since_epoch = when.time_since_epoch();
        const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
        const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000;
        std::tm utc{};
        gmtime_r(&seconds, &utc);
        char stamp[64];
        std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", utc.tm_year + 1900, utc.tm_mon + 1,
                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(milliseconds));
        line = stamp;
        line += level_name(level);
        line += ' ';
    }
    line += program_prefix;
    // One event, one line: a message never starts a line of its own.
    for (char c : message) line += c == '\n' ? ' ' : c;
    line += '\n';
    return line;
}

void log_line(log_level level, std::string_view message) {
    if (!log_enabled(level)) return;
    const bool to_error = level <= log_level::warning;
    const bool journal = to_error ? kinds().err_is_journal : kinds().out_is_journal;
    const std::string line = format_log_line(level, message, std::chrono::system_clock::now(), journal);
    std::FILE* stream = to_error ? stderr : stdout;
    std::lock_guard lock(write_mutex);
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

}  // namespace ostrel::server::host_log
