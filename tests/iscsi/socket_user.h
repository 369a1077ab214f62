// Sockets made in the test as another user: the kernel gives a new socket
// the file-system user of the thread that makes it, and that is whose the
// target finds the peer's socket to be. setfsuid(2) changes it for the
// calling thread only (unlike setuid, which glibc spreads to every thread),
// so the rest of the test keeps running as root.
#pragma once

#include <sys/fsuid.h>
#include <sys/types.h>

namespace ostrel::iscsi::testing {

inline constexpr uid_t nobody_user = 65534;
inline constexpr gid_t nobody_group = 65534;

class sockets_made_as {
public:
    explicit sockets_made_as(uid_t user) : before_(static_cast<uid_t>(::setfsuid(user))) {}
    ~sockets_made_as() { ::setfsuid(before_); }
    sockets_made_as(const sockets_made_as&) = delete;
    sockets_made_as& operator=(const sockets_made_as&) = delete;

private:
    uid_t before_;
};

}  // namespace ostrel::iscsi::testing
