// The hop trace (platform/shared/hop_trace.h) as a bench records it: a trace file
// made before the processes that mark hops start, armed around a load, and
// read back in time order; and the spread of a hop's times over commands.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/shared/hop_trace.h"

namespace ostrel::bench {

class hop_recording {
public:
    // Creates the trace file (`name` goes into its name) and names it in the
    // environment, for this process and those it starts after; call before
    // any of them marks a hop.
    explicit hop_recording(const char* name) {
        std::string path = std::string("/dev/shm/") + name + ".XXXXXX";
        const int fd = ::mkstemp(path.data());
        if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(ostrel::hop_trace::file_size)) != 0)
            throw std::runtime_error("cannot create the hop trace");
        ::close(fd);
        path_ = path;
        ::setenv(ostrel::hop_trace::variable, path_.c_str(), 1);
    }
    ~hop_recording() { ::unlink(path_.c_str()); }
    hop_recording(const hop_recording&) = delete;
    hop_recording& operator=(const hop_recording&) = delete;

    bool available() const { return ostrel::hop_trace::mapped() != nullptr; }

    void start() {
        ostrel::hop_trace::trace_file* file = ostrel::hop_trace::mapped();
        file->next.store(0);
        file->armed.store(1);
    }

    // Disarms the trace and returns what was marked since start(), oldest
    // first.
    std::vector<ostrel::hop_trace::mark_record> stop() {
        ostrel::hop_trace::trace_file* file = ostrel::hop_trace::mapped();
        file->armed.store(0);
        ::usleep(10'000);  // marks under way land
        const std::uint64_t taken = std::min<std::uint64_t>(file->next.load(), ostrel::hop_trace::capacity);
        std::vector<ostrel::hop_trace::mark_record> marks(file->marks, file->marks + taken);
        std::sort(marks.begin(), marks.end(),
                  [](const auto& a, const auto& b) { return a.nanoseconds < b.nanoseconds; });
        return marks;
    }

private:
    std::string path_;
};

struct spread {
    double median, p90, p99, mean, max;
};

// Of a non-empty set of times; sorts `values`.
inline spread spread_of(std::vector<double>& values) {
    std::sort(values.begin(), values.end());
    const auto at = [&](double fraction) {
        return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()))];
    };
    double total = 0;
    for (double value : values) total += value;
    return {at(0.5), at(0.9), at(0.99), total / static_cast<double>(values.size()), values.back()};
}

}  // namespace ostrel::bench
