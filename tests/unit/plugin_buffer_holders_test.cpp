// The registry of buffers lent out to plugins.
#include <gtest/gtest.h>

#include "plugins/buffer_holders.h"

namespace {

using Entries = std::vector<std::pair<void*, uint32_t>>;

class BufferHoldersTest : public ::testing::Test {
protected:
    BufferHolders holders;
    char buffers[3] = {};
    void* a = &buffers[0];
    void* b = &buffers[1];
    void* c = &buffers[2];
};

TEST_F(BufferHoldersTest, LastHolderLettingGoFreesTheBuffer)
{
    holders.Add(a, 0x10000);
    holders.Add(a, 0x20000);
    EXPECT_FALSE(holders.Remove(a, 0x10000));
    EXPECT_TRUE(holders.Remove(a, 0x20000));
    EXPECT_TRUE(holders.TakeAll().empty());
}

TEST_F(BufferHoldersTest, RemainingHolderIsReported)
{
    holders.Add(a, 0x10000);
    holders.Add(a, 0x20000);
    EXPECT_FALSE(holders.Remove(a, 0x10000));
    EXPECT_EQ(holders.TakeAll(), (Entries{{a, 0x20000}}));
}

TEST_F(BufferHoldersTest, UnknownPairsAndNullFreeNothing)
{
    holders.Add(a, 0x10000);
    EXPECT_FALSE(holders.Remove(b, 0x10000));  // address not held
    EXPECT_FALSE(holders.Remove(a, 0x30000));  // holder not holding it
    holders.Add(nullptr, 0x10000);
    EXPECT_FALSE(holders.Remove(nullptr, 0x10000));
    EXPECT_EQ(holders.TakeAll(), (Entries{{a, 0x10000}}));
}

TEST_F(BufferHoldersTest, PairAddedTwiceIsRemovedAtOnce)
{
    holders.Add(a, 0x10000);
    holders.Add(a, 0x10000);
    EXPECT_TRUE(holders.Remove(a, 0x10000));
    EXPECT_FALSE(holders.Remove(a, 0x10000));
    EXPECT_TRUE(holders.TakeAll().empty());
}

TEST_F(BufferHoldersTest, TakeAllIsByAddressThenInsertionOrderAndEmpties)
{
    holders.Add(c, 3);
    holders.Add(a, 0x30000);
    holders.Add(b, 2);
    holders.Add(a, 0x10000);
    holders.Add(a, 0x20000);
    EXPECT_EQ(holders.TakeAll(), (Entries{{a, 0x30000}, {a, 0x10000}, {a, 0x20000}, {b, 2}, {c, 3}}));
    EXPECT_TRUE(holders.TakeAll().empty());
}

}  // namespace
