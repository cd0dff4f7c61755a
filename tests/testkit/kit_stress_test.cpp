// A burst of broadcasts from many threads at once to a plugin whose Read
// answers each with its tag, and the check that every tag got its answer.
#include <atomic>

#include "kit_support.h"

namespace dvrtest {
namespace {

constexpr uint32_t kPluginId = 0x10000;
EventFunc eventFunc;
std::atomic<uint32_t> skippedTag{0};  // a tag the plugin does not answer; 0: none

int StressLoad(void* in, void* out)
{
    eventFunc = static_cast<_LoadParmsIn*>(in)->eventFunc;
    auto* reply = static_cast<_LoadParmsOut*>(out);
    reply->id = kPluginId;
    reply->readEnabled = 1;
    reply->subscriptionMasks[2] = DVR_BROADCAST_SELECTOR(0x10);
    return 0;
}

int StressRead(void* in, void*)
{
    const uint32_t tag = static_cast<_ReadParmsIn*>(in)->tag;
    if (tag == skippedTag.load())
        return 0;
    _EventParmsIn answer;
    InitEvent(&answer, kPluginId, kEventFlagStatus, 0x20);
    answer.tag = tag;
    SendEvent(eventFunc, &answer);
    return 0;
}

TEST(KitStress, EveryBroadcastOfABurstGetsItsTaggedAnswer)
{
    constexpr uint32_t kFirstTag = 100;
    constexpr int kThreads = 8, kEach = 50;
    for (uint32_t skipped : {0u, kFirstTag + 77}) {
        skippedTag.store(skipped);
        Kit kit(DvrKitCreate());
        DvrKitEntries entries = {};
        entries.Load = StressLoad;
        entries.Read = StressRead;
        ASSERT_EQ(DvrKitUseEntries(kit.get(), "stress.so", &entries), 0);
        ASSERT_EQ(DvrKitLoad(kit.get()), 0);
        ASSERT_EQ(DvrKitOpen(kit.get()), 0);
        _EventParmsIn broadcast;
        InitEvent(&broadcast, 0, kEventFlagStatus, 0x10);
        broadcast.tag = kFirstTag;
        EXPECT_EQ(DvrKitBroadcastBurst(kit.get(), &broadcast, kThreads, kEach), size_t(kThreads * kEach));
        const size_t wrong = DvrKitCheckTaggedAnswers(kit.get(), kFirstTag, kThreads * kEach, 1);
        if (skipped == 0) {
            EXPECT_EQ(wrong, 0u);
            EXPECT_EQ(Reports(kit.get()), std::vector<std::string>{});
        } else {
            EXPECT_EQ(wrong, 1u);
            EXPECT_EQ(Reports(kit.get()), std::vector<std::string>{"tag 177 has 0 accepted answers, not 1"});
        }
        size_t fromBurst = 0;
        for (size_t i = 0; i < DvrKitEventCount(kit.get()); ++i)
            fromBurst += DvrKitEventAt(kit.get(), i)->thread == kDvrKitBroadcastThread;
        EXPECT_EQ(fromBurst, size_t(kThreads * kEach) - (skipped != 0));
    }
}

}  // namespace
}  // namespace dvrtest
