// The registry of buffers lent out to plugins.
#include <gtest/gtest.h>

#include "plugins/buffer_holders.h"

namespace {

using Entries = std::vector<std::pair<void*, uint32_t>>;

// Every test gets a fresh registry and three addresses to use purely as keys. The addresses are
// neighbours in one array, so a < b < c is certain and the order by address that TakeAll gives can
// be written down in advance. Nothing is allocated: that a buffer would be freed shows only in the
// true that Remove or EndDelivery returns.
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
    // The null address left no entry, and the two failed removals did not disturb the real one.
    EXPECT_EQ(holders.TakeAll(), (Entries{{a, 0x10000}}));
}

TEST_F(BufferHoldersTest, PairAddedTwiceIsRemovedAtOnce)
{
    holders.Add(a, 0x10000);
    // A pair counts once however often it is added, so the first Remove already lets go the last
    // holder.
    holders.Add(a, 0x10000);
    EXPECT_TRUE(holders.Remove(a, 0x10000));
    EXPECT_FALSE(holders.Remove(a, 0x10000));
    EXPECT_TRUE(holders.TakeAll().empty());
}

TEST_F(BufferHoldersTest, TakeAllIsByAddressThenInsertionOrderAndEmpties)
{
    // The addresses go in as c, a, b, and the holders of a out of numeric order, so neither plain
    // insertion order nor sorting by holder would give the expected list.
    holders.Add(c, 3);
    holders.Add(a, 0x30000);
    holders.Add(b, 2);
    holders.Add(a, 0x10000);
    holders.Add(a, 0x20000);
    EXPECT_EQ(holders.TakeAll(), (Entries{{a, 0x30000}, {a, 0x10000}, {a, 0x20000}, {b, 2}, {c, 3}}));
    EXPECT_TRUE(holders.TakeAll().empty());
}

// A delivery enters a plugin's holder only when the plugin keeps the
// buffer; the outcome must be that of entering it before the call and
// removing it after.
constexpr uint32_t kLoop = 0x80000000;

TEST_F(BufferHoldersTest, DeliveryKeepsOnlyTheKeepersInCallOrder)
{
    holders.BeginDelivery(a, kLoop);
    holders.Calling(0x20000);
    holders.Kept(a, 0x20000);
    holders.Calling(0x30000);  // does not keep
    holders.Calling(0x10000);
    holders.Kept(a, 0x10000);
    // False because two keepers remain when the loop lets go. Neither the loop nor 0x30000, which
    // was called but kept nothing, may show up in the list.
    EXPECT_FALSE(holders.EndDelivery(a, kLoop));
    EXPECT_EQ(holders.TakeAll(), (Entries{{a, 0x20000}, {a, 0x10000}}));
}

TEST_F(BufferHoldersTest, CalleeReleasingDuringItsCallHoldsNothingAfterwards)
{
    // The callee's release must win even when a keep is reported after it, so both rounds end with
    // true.
    for (bool keep : {false, true}) {
        holders.BeginDelivery(a, kLoop);
        holders.Calling(0x10000);
        EXPECT_FALSE(holders.Remove(a, 0x10000));  // the loop still holds it
        if (keep)
            holders.Kept(a, 0x10000);
        EXPECT_TRUE(holders.EndDelivery(a, kLoop)) << "keep " << keep;
    }
    EXPECT_TRUE(holders.TakeAll().empty());
}

TEST_F(BufferHoldersTest, ReleaseByAnotherThanTheCalleeChangesNothing)
{
    holders.BeginDelivery(a, kLoop);
    EXPECT_FALSE(holders.Remove(a, 0x20000));  // before any call: a stale address
    holders.Calling(0x10000);
    EXPECT_FALSE(holders.Remove(a, 0x20000));  // not the plugin being called
    holders.Calling(0x20000);
    holders.Kept(a, 0x20000);
    EXPECT_FALSE(holders.EndDelivery(a, kLoop));
    // True here proves that the refused removals above did not cancel the later keep, and that
    // 0x20000 was the only holder.
    EXPECT_TRUE(holders.Remove(a, 0x20000));
}

TEST_F(BufferHoldersTest, EmptyDeliveryHoldsNothing)
{
    holders.BeginDelivery(nullptr, kLoop);
    holders.Calling(0x10000);
    holders.Kept(nullptr, 0x10000);
    // With no buffer there is nothing to free, so the end of the delivery says false although
    // nobody holds anything.
    EXPECT_FALSE(holders.EndDelivery(nullptr, kLoop));
    EXPECT_TRUE(holders.TakeAll().empty());
}

}  // namespace
