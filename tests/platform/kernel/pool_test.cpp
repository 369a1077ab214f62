// Tagged pool bookkeeping and the fault plans.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/kernel/linux/kernel_control.h"

namespace ostrel::platform::testing {

namespace {

constexpr ULONG driver_tag = 0x7274734F;  // "Ostr" in memory order
constexpr ULONG other_tag = 0x72687441;   // "Athr"

class pool : public ::testing::Test {
protected:
    void TearDown() override {
        ostrel::kernel::control::clear_faults();
        EXPECT_TRUE(ostrel::kernel::control::pool_outstanding().empty());
    }
};

TEST_F(pool, outstanding_blocks_carry_tag_size_and_site) {
    PVOID first = ExAllocatePoolWithTag(NonPagedPoolNx, 240, driver_tag);
    PVOID second = ExAllocatePoolWithTag(NonPagedPoolNx, 32, other_tag);
    auto blocks = ostrel::kernel::control::pool_outstanding();
    ASSERT_EQ(blocks.size(), 2u);
    auto ours = std::find_if(blocks.begin(), blocks.end(), [&](auto& b) { return b.address == first; });
    ASSERT_NE(ours, blocks.end());
    EXPECT_EQ(ours->tag, driver_tag);
    EXPECT_EQ(ours->size, 240u);
    EXPECT_NE(ours->allocation_site, nullptr);
    EXPECT_EQ(ostrel::kernel::control::tag_text(driver_tag), "Ostr");
    EXPECT_NE(ostrel::kernel::control::describe_pool_blocks(blocks).find("'Ostr' 240 bytes"), std::string::npos);
    ExFreePoolWithTag(first, driver_tag);
    ExFreePoolWithTag(second, other_tag);
}

TEST_F(pool, fresh_pool_is_not_zeroed_unless_asked) {
    auto* raw = static_cast<unsigned char*>(ExAllocatePoolWithTag(NonPagedPoolNx, 64, driver_tag));
    auto* zeroed = static_cast<unsigned char*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 64, driver_tag));
    EXPECT_TRUE(std::any_of(raw, raw + 64, [](unsigned char b) { return b != 0; }));
    EXPECT_TRUE(std::all_of(zeroed, zeroed + 64, [](unsigned char b) { return b == 0; }));
    ExFreePoolWithTag(raw, driver_tag);
    ExFreePoolWithTag(zeroed, driver_tag);
}

TEST_F(pool, freed_blocks_are_no_longer_outstanding) {
    PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, 8, driver_tag);
    ExFreePool(block);  // the untagged free checks no tag
    EXPECT_TRUE(ostrel::kernel::control::pool_outstanding().empty());
    ostrel::kernel::control::check_no_pool_leaks("after the test");  // must not fire
}

TEST_F(pool, the_nth_allocation_of_a_tag_fails_once) {
    ostrel::kernel::control::fail_pool_allocation(2, driver_tag);
    PVOID other = ExAllocatePoolWithTag(NonPagedPoolNx, 8, other_tag);  // other tags do not count
    PVOID first = ExAllocatePoolWithTag(NonPagedPoolNx, 8, driver_tag);
    PVOID second = ExAllocatePoolWithTag(NonPagedPoolNx, 8, driver_tag);
    PVOID third = ExAllocatePoolWithTag(NonPagedPoolNx, 8, driver_tag);
    EXPECT_NE(other, nullptr);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    ExFreePoolWithTag(other, other_tag);
    ExFreePoolWithTag(first, driver_tag);
    ExFreePoolWithTag(third, driver_tag);
}

TEST_F(pool, an_untagged_plan_counts_every_allocation) {
    ostrel::kernel::control::fail_pool_allocation(1);
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, other_tag), nullptr);
    PVOID next = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, other_tag);
    EXPECT_NE(next, nullptr);
    ExFreePoolWithTag(next, other_tag);
}

TEST_F(pool, cleared_plans_do_not_fire) {
    ostrel::kernel::control::fail_pool_allocation(1);
    ostrel::kernel::control::clear_faults();
    PVOID block = ExAllocatePoolWithTag(NonPagedPoolNx, 8, driver_tag);
    EXPECT_NE(block, nullptr);
    ExFreePoolWithTag(block, driver_tag);
}

}  // namespace

}  // namespace ostrel::platform::testing
