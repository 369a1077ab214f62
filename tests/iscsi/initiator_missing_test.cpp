#include <gtest/gtest.h>

TEST(IscsiInitiator, NeedsLibiscsi) {
    GTEST_SKIP() << "libiscsi-dev is not installed: the tests with a real initiator were not built";
}
