// How many CPUs this process may run on (its affinity mask, not the
// machine's count), read once: how long a waiting thread may poll depends on
// whether the threads a command passes through each have a CPU. Linux only,
// like the host build's device transport on both ends.
#pragma once

#include <sched.h>

namespace cpu_affinity {

inline int allowed_cpus() {
    static const int count = [] {
        cpu_set_t allowed;
        return sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 1;
    }();
    return count;
}

}  // namespace cpu_affinity
