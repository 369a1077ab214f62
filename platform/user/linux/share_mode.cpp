#include "platform/user/linux/share_mode.h"

#include <fcntl.h>

#include <cstdint>

namespace ostrel::user {
namespace {

// Lock bytes at the top of the offset range, where no image reaches.
constexpr off_t lock_base = INT64_MAX - 16;
enum lock_byte : off_t { reads = 0, writes = 1, denies_read = 2, denies_write = 3 };

bool place_shared(int descriptor, lock_byte which) {
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = lock_base + which;
    lock.l_len = 1;
    return fcntl(descriptor, F_OFD_SETLK, &lock) == 0;
}

// True when another open description holds the byte.
bool held_by_another(int descriptor, lock_byte which) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = lock_base + which;
    lock.l_len = 1;
    if (fcntl(descriptor, F_OFD_GETLK, &lock) != 0) return false;
    return lock.l_type != F_UNLCK;
}

}  // namespace

share_result admit_open(int descriptor, bool does_read, bool does_write, bool shares_read, bool shares_write) {
    struct want {
        bool placed;
        lock_byte byte;
    };
    const want records[] = {
        {does_read, reads},
        {does_write, writes},
        {!shares_read, denies_read},
        {!shares_write, denies_write},
    };
    for (const auto& record : records) {
        // Shared locks never conflict with each other: this fails only for a
        // descriptor not open for reading (EBADF), which records nothing.
        if (record.placed && !place_shared(descriptor, record.byte)) return share_result::not_recorded;
    }
    // What this open does against what others deny, and the reverse.
    const bool conflict = (does_read && held_by_another(descriptor, denies_read)) ||
                          (does_write && held_by_another(descriptor, denies_write)) ||
                          (!shares_read && held_by_another(descriptor, reads)) ||
                          (!shares_write && held_by_another(descriptor, writes));
    return conflict ? share_result::violation : share_result::admitted;
}

}  // namespace ostrel::user
