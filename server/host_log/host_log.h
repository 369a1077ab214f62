// ostrel-host's log: one line per event, with its level, on standard output
// (notice and below) or standard error (warnings and errors).
//
// On a terminal or in a file a line reads
//   2026-12-20T14:50:01.123Z notice ostrel-host: serving 1 adapter in /run/ostrel
// and when the stream is the journal's (JOURNAL_STREAM names it) it carries
// the syslog priority prefix instead, "<5>ostrel-host: serving ...", and the
// journal adds the time itself.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace ostrel::server::host_log {

// The syslog priorities, which the journal's prefixes use.
enum class log_level { error = 3, warning = 4, notice = 5, info = 6, debug = 7 };

// 0 logs notice and above; each step up one more level, each step down one
// less (error is always logged).
void set_log_verbosity(int verbosity);
bool log_enabled(log_level level);

// Writes one line ("ostrel-host: " and the message) if the level is enabled;
// safe from any thread, lines never interleave.
void log_line(log_level level, std::string_view message);

// The text of one line, for a journal stream or not.
std::string format_log_line(log_level level, std::string_view message, std::chrono::system_clock::time_point when,
                            bool journal);

// True when the descriptor is the stream that JOURNAL_STREAM ("DEVICE:INODE")
// names.
bool is_journal_stream(int fd, const char* journal_stream);

const char* level_name(log_level level);

}  // namespace ostrel::server::host_log
