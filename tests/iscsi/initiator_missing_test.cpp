#include <gtest/gtest.h>

namespace ostrel::iscsi::testing {

TEST(IscsiInitiator, NeedsLibiscsi) {
    GTEST_SKIP() << "libiscsi-dev is not installed: the tests with a real initiator were not built";
}

}  // namespace ostrel::iscsi::testing
