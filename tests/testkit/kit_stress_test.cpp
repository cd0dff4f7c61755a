// A burst of broadcasts from many threads at once to a plugin whose Read
// answers each with its tag, and the check that every tag got its answer;
// a burst of sends from many threads at once, and a plugin's count that
// stays consistent under it only when the plugin guards it.
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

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

// A kit with the plugin of StressLoad and `read`, loaded and opened; any
// refusal fails the test and leaves it without a plugin.
Kit OpenedKit(PluginEntry read)
{
    Kit kit(DvrKitCreate());
    DvrKitEntries entries = {};
    entries.Load = StressLoad;
    entries.Read = read;
    EXPECT_EQ(DvrKitUseEntries(kit.get(), "stress.so", &entries), 0) << DvrKitMessage(kit.get());
    EXPECT_EQ(DvrKitLoad(kit.get()), 0) << DvrKitMessage(kit.get());
    EXPECT_EQ(DvrKitOpen(kit.get()), 0);
    return kit;
}

// The broadcast of a burst, the first of its tags `tag`.
_EventParmsIn TaggedBroadcast(uint32_t tag)
{
    _EventParmsIn broadcast;
    InitEvent(&broadcast, 0, kEventFlagStatus, 0x10);
    broadcast.tag = tag;
    return broadcast;
}

TEST(KitStress, EveryBroadcastOfABurstGetsItsTaggedAnswer)
{
    constexpr uint32_t kFirstTag = 100;
    constexpr int kThreads = 8, kEach = 50;
    for (uint32_t skipped : {0u, kFirstTag + 77}) {
        skippedTag.store(skipped);
        Kit kit = OpenedKit(StressRead);
        ASSERT_EQ(DvrKitPluginCount(kit.get()), 1u);
        const _EventParmsIn broadcast = TaggedBroadcast(kFirstTag);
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

// A plugin that counts the broadcasts its Read gets and answers each with
// the count so far as the answer's type. The unguarded count reads, then
// writes back one more, and the first Read waits (at most 10 s) for a
// second to read between the two: with two Reads side by side, one update
// is lost, with certainty; with Reads one at a time, none is.
std::atomic<bool> guarded{true};
std::atomic<uint32_t> count{0};
std::atomic<int> reads{0};

int CounterRead(void* in, void*)
{
    const uint32_t tag = static_cast<_ReadParmsIn*>(in)->tag;
    if (tag == 0)
        return 0;  // the reader thread's Read: every broadcast here is tagged
    uint32_t now;
    if (guarded.load()) {
        now = count.fetch_add(1) + 1;
    } else {
        now = count.load() + 1;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        if (reads.fetch_add(1) == 0)
            while (reads.load() < 2 && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::yield();
        count.store(now);
    }
    _EventParmsIn answer;
    InitEvent(&answer, kPluginId, kEventFlagStatus, now);
    answer.tag = tag;
    SendEvent(eventFunc, &answer);
    return 0;
}

// The counts the plugin answered with, one per answer.
std::multiset<uint32_t> AnsweredCounts(DvrKit* kit)
{
    std::multiset<uint32_t> counts;
    for (size_t i = 0; i < DvrKitEventCount(kit); ++i) {
        const DvrKitEvent* event = DvrKitEventAt(kit, i);
        if (event->sourceId == kPluginId && event->result == kEventOk)
            counts.insert(event->type);
    }
    return counts;
}

TEST(KitStress, ASendBurstKeepsAGuardedCountConsistentAndShowsAnUnguardedOne)
{
    constexpr uint32_t kFirstTag = 1000;
    constexpr int kThreads = 8, kEach = 25, kSends = kThreads * kEach;
    for (bool guard : {true, false}) {
        SCOPED_TRACE(guard ? "guarded" : "unguarded");
        guarded.store(guard);
        count.store(0);
        reads.store(0);
        Kit kit = OpenedKit(CounterRead);
        ASSERT_EQ(DvrKitPluginCount(kit.get()), 1u);
        const _EventParmsIn broadcast = TaggedBroadcast(kFirstTag);
        EXPECT_EQ(DvrKitSendBurst(kit.get(), &broadcast, kThreads, kEach), size_t(kSends));
        // Every broadcast answered once; the counts are 1 to kSends, each once,
        // when no update was lost.
        EXPECT_EQ(DvrKitCheckTaggedAnswers(kit.get(), kFirstTag, kSends, 1), 0u);
        const std::multiset<uint32_t> counts = AnsweredCounts(kit.get());
        ASSERT_EQ(counts.size(), size_t(kSends));
        const std::set<uint32_t> distinct(counts.begin(), counts.end());
        if (guard) {
            EXPECT_EQ(distinct.size(), size_t(kSends));
            EXPECT_EQ(*distinct.rbegin(), uint32_t(kSends));
        } else {
            EXPECT_LT(distinct.size(), size_t(kSends));
            EXPECT_LT(count.load(), uint32_t(kSends));
        }
    }
}

}  // namespace
}  // namespace dvrtest
