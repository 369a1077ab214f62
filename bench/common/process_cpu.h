// CPU time (user + system, every thread) of a process, for the benchmarks'
// CPU time per command and idle figures.
#pragma once

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

namespace ostrel::bench {

// Microseconds of CPU process `pid` (0: this one) has used so far; negative
// when its clock cannot be read (it has gone).
inline double cpu_microseconds(pid_t pid = 0) {
    clockid_t clock = CLOCK_PROCESS_CPUTIME_ID;
    if (pid != 0 && ::clock_getcpuclockid(pid, &clock) != 0) return -1;
    timespec used{};
    if (::clock_gettime(clock, &used) != 0) return -1;
    return static_cast<double>(used.tv_sec) * 1e6 + static_cast<double>(used.tv_nsec) / 1e3;
}

}  // namespace ostrel::bench
