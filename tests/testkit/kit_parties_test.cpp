// Several plugins in one kit, routed by the core's rules: queued events
// through the main loop's delivery, broadcasts to every reader with the
// tag rules, Load's verdict over the list, and events sent as the core or
// as any plugin's source.
#include <map>

#include "core_process.h"
#include "kit_support.h"

namespace dvrtest {
namespace {

constexpr uint32_t kA = 0x10000, kB = 0x20000;

class KitParties : public ::testing::Test {
protected:
    // Adds the test plugin as `name` with `config`.
    void Add(DvrKit* kit, const std::string& name, const std::string& config)
    {
        ASSERT_EQ(DvrKitOpenLibrary(kit, tree.AddPlugin(name, config).c_str()), 0) << DvrKitMessage(kit);
    }
    static _EventParmsIn Status(uint32_t sourceId, uint32_t type)
    {
        _EventParmsIn event;
        InitEvent(&event, sourceId, kEventFlagStatus, type);
        return event;
    }
    InstallTree tree;
};

TEST_F(KitParties, TwoPluginsTalkThroughTheQueueAsTheMainLoopDeliversIt)
{
    Kit kit(DvrKitCreate());
    Add(kit.get(), "a.so", "id=0x10000\nwrite=1\nmask2=0x10\non_write=event flags=0x4 type=0x20 label=a\n");
    Add(kit.get(), "b.so", "id=0x20000\nwrite=1\nmask2=0x20\non_write=log text=b-got-it\n");
    Add(kit.get(), "c.so", "id=0x20000\n");
    EXPECT_EQ(DvrKitLoad(kit.get()), -1);
    EXPECT_STREQ(DvrKitMessage(kit.get()), "plugin c.so ID 0x00020000 already loaded");
    EXPECT_EQ(DvrKitPluginCount(kit.get()), 3u);
    ASSERT_NE(DvrKitLoadReplyAt(kit.get(), 1), nullptr);
    EXPECT_EQ(DvrKitLoadReplyAt(kit.get(), 1)->id, kB);
    EXPECT_EQ(DvrKitOpen(kit.get()), 0);

    // Only a subscribes to the core's event; what a sends waits for the loop.
    _EventParmsIn status = Status(kCoreSourceId, 0x10);
    EXPECT_EQ(DvrKitDeliver(kit.get(), &status, nullptr), 0);
    EXPECT_EQ(LogLines(kit.get()), std::vector<std::string>{});
    EXPECT_EQ(DvrKitRunQueue(kit.get()), 2u) << "a's event to b, b's line to nobody";
    EXPECT_EQ(LogLines(kit.get()), std::vector<std::string>{"b-got-it"});
    EXPECT_EQ(DvrKitRunQueue(kit.get()), 0u);

    // Sent as b's source, it reaches a through the queue too.
    status.sourceId = kB;
    EXPECT_EQ(DvrKitSend(kit.get(), &status), kEventOk);
    EXPECT_EQ(DvrKitRunQueue(kit.get()), 3u);
    EXPECT_EQ(LogLines(kit.get()).size(), 2u);
    // A tag from a thread that runs no broadcast's Read is refused; a level
    // query as b is answered with b's level.
    status.tag = 5;
    EXPECT_EQ(DvrKitSend(kit.get(), &status), kEventRefused);
    DvrKitSetLogLevel(kit.get(), kB, kLogWarning);
    _EventParmsIn query;
    InitEvent(&query, kB, kEventFlagLog, kEventTypeLevelQuery);
    EXPECT_EQ(DvrKitSend(kit.get(), &query), kLogWarning);
    EXPECT_EQ(DvrKitClose(kit.get()), 0);
    EXPECT_EQ(DvrKitUnload(kit.get()), 0);
}

// Each reader answers a broadcast with a tag: a's is accepted, b blocks
// its tag first and is refused. The broadcast comes from the test, as the
// core's, and then from plugin w's Write with routing on.
TEST_F(KitParties, BroadcastsReachEveryReaderUnderTheTagRules)
{
    Kit kit(DvrKitCreate());
    Add(kit.get(), "a.so", "id=0x10000\nread=1\nmask6=0x2\non_broadcast=event flags=0x4 type=0x10 tag=9\n");
    Add(kit.get(), "b.so",
        "id=0x20000\nread=1\nmask6=0x2\non_broadcast=blocktag tag=7;event flags=0x4 type=0x10 tag=7\n");
    Add(kit.get(), "w.so", "id=0x30000\nwrite=1\nmask2=0x10\non_write=broadcast flags=0x40 type=0x2 tag=9\n");
    ASSERT_EQ(DvrKitLoad(kit.get()), 0) << DvrKitMessage(kit.get());
    ASSERT_EQ(DvrKitOpen(kit.get()), 0);
    auto answers = [&] {
        std::map<uint32_t, int> results;
        while (results.size() < 2)
            if (const DvrKitEvent* event = DvrKitNextEvent(kit.get(), kEventFlagStatus, 0x10, 5000))
                results[event->sourceId] = event->result;
            else
                break;
        return results;
    };
    const std::map<uint32_t, int> expected = {{kA, kEventOk}, {kB, kEventRefused}};

    _EventParmsIn broadcast;
    InitEvent(&broadcast, 0, kEventFlagLog, kEventTypeLogText);
    broadcast.tag = 9;
    EXPECT_EQ(DvrKitSend(kit.get(), &broadcast), kEventOk);
    EXPECT_EQ(answers(), expected);

    DvrKitSetRouting(kit.get(), 1);
    _EventParmsIn status = Status(kCoreSourceId, 0x10);
    EXPECT_EQ(DvrKitDeliver(kit.get(), &status, nullptr), 0);
    EXPECT_EQ(answers(), expected) << "w's broadcast reaches a and b";
    DvrKitWaitBroadcasts(kit.get());
}

}  // namespace
}  // namespace dvrtest
