// The descriptor owner and the wake-up object the servers' loops share.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "net/unique_fd.h"
#include "net/wake_event.h"
#include "net_fixture.h"

namespace ostrel::net::testing {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

bool readable(int fd) {
    pollfd watched{fd, POLLIN, 0};
    return ::poll(&watched, 1, 0) == 1;
}

TEST(unique_fd, closes_what_it_owns_once_and_hands_it_over_on_move_or_release) {
    int raw = ::dup(STDERR_FILENO);
    ASSERT_GE(raw, 0);
    {
        unique_fd first(raw);
        unique_fd second(std::move(first));
        EXPECT_FALSE(first);
        EXPECT_EQ(second.get(), raw);
        first = std::move(second);  // back again; the descriptor stays open
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw)) << "closed when its owner went";

    int other = ::dup(STDERR_FILENO);
    unique_fd owner(other);
    EXPECT_EQ(owner.release(), other);
    owner.reset();
    EXPECT_TRUE(is_open(other)) << "released: not the owner's to close";
    owner.reset(other);
    owner.reset();
    EXPECT_FALSE(is_open(other));
}

TEST(wake_event, signals_before_a_drain_fold_into_one) {
    wake_event wake;
    EXPECT_FALSE(readable(wake.fd()));
    EXPECT_FALSE(wake.drain());
    wake.signal();
    wake.signal();
    wake.signal();
    EXPECT_TRUE(readable(wake.fd()));
    EXPECT_TRUE(wake.drain());
    EXPECT_FALSE(readable(wake.fd()));
    EXPECT_FALSE(wake.drain()) << "three signals, one drain";
}

}  // namespace
}  // namespace ostrel::net::testing
