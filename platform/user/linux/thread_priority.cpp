// SetThreadPriority and GetThreadPriority, on the calling thread.
//
// A Windows priority level maps to a nice value of the thread. Raising it
// above normal needs CAP_SYS_NICE (or RLIMIT_NICE); without that right the
// level is still recorded and reported, as on Windows, where any process may
// use every level of its class, but the nice value stays as it is.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "platform/user/linux/fault_point.h"
#include "platform/user/linux/handle_table.h"
#include "platform/user/linux/status_map.h"

using namespace ostrel::user;

namespace {

struct priority_row {
    int level;
    int nice;
};

constexpr priority_row priority_table[] = {
    {THREAD_PRIORITY_IDLE, 19},           {THREAD_PRIORITY_LOWEST, 10},       {THREAD_PRIORITY_BELOW_NORMAL, 5},
    {THREAD_PRIORITY_NORMAL, 0},          {THREAD_PRIORITY_ABOVE_NORMAL, -5}, {THREAD_PRIORITY_HIGHEST, -10},
    {THREAD_PRIORITY_TIME_CRITICAL, -20},
};

thread_local std::optional<int> recorded_level;

// The level whose nice value is nearest to the thread's, for a thread whose
// level was never set.
int level_from_nice() {
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)));
    if (errno != 0) return THREAD_PRIORITY_NORMAL;
    const priority_row* best = &priority_table[0];
    for (const auto& row : priority_table)
        if (std::abs(row.nice - nice) < std::abs(best->nice - nice)) best = &row;
    return best->level;
}

}  // namespace

BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority) {
    if (auto error = injected_fault(ostrel::user::fault::call::SetThreadPriority)) {
        SetLastError(*error);
        return FALSE;
    }
    if (hThread != current_thread_handle()) {  // the layer has no other thread handles
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const priority_row* row = nullptr;
    for (const auto& candidate : priority_table)
        if (candidate.level == nPriority) row = &candidate;
    if (row == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // setpriority on a thread id changes that thread alone.
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), row->nice) != 0 && errno != EACCES &&
        errno != EPERM) {
        SetLastError(error_from_errno(errno));
        return FALSE;
    }
    recorded_level = row->level;
    return TRUE;
}

int WINAPI GetThreadPriority(HANDLE hThread) {
    if (hThread != current_thread_handle()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    return recorded_level ? *recorded_level : level_from_nice();
}
