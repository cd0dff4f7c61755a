// Broadcasts on handler threads, the tag rules and the one-buffer mailbox,
// and how handler threads meet the stop.
#include <atomic>
#include <cstring>
#include <future>

#include "event_bus_fixture.h"

namespace eventtest {
namespace {

constexpr uint32_t kLogType = kEventTypeLogText | kEventTypeBit24;
constexpr uint32_t kBroadcastLogMask = 0x00800002;  // bits 23 and 1
constexpr uint32_t kQueuedLogMask = 0x02000002;     // bits 25 and 1

_EventParmsIn Broadcast(const char* text, uint32_t tag = 0)
{
    return MakeEvent(0, kEventFlagLog, kLogType, text, tag);
}

_EventParmsIn Reply(const char* text, uint32_t tag)
{
    return MakeEvent(0x10000, kEventFlagCategory3, 0x10, text, tag);
}

// Results that a handler thread reports to the test.
class Results {
public:
    void Add(int result)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        results_.push_back(result);
        changed_.notify_all();
    }
    // The result number `index` (from 0); -100 on time-out.
    int At(size_t index)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, 10s, [&] { return results_.size() > index; }))
            return -100;
        return results_[index];
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<int> results_;
};

using HandlerThreads = EventBusTest;

TEST_F(HandlerThreads, BroadcastReachesReadEnabledMatchingPluginsEachOnItsOwnThread)
{
    AddPlugin(0, 0x10000, true, false).info.subscriptionMasks[6] = kBroadcastLogMask;
    AddPlugin(1, 0x20000, true, true).info.subscriptionMasks[6] = kQueuedLogMask;
    AddPlugin(2, 0x30000, false, false).info.subscriptionMasks[6] = kBroadcastLogMask;
    AddPlugin(3, 0x40000, true, false).info.subscriptionMasks[6] = 0xFFFFFFFF;
    // Both Reads stay inside until both have been seen, so that their
    // threads are alive at the same time and their IDs can be compared.
    std::promise<void> letGo;
    std::shared_future<void> mayReturn = letGo.get_future().share();
    fakes.behaviour[0].onRead = fakes.behaviour[3].onRead = [mayReturn](const _ReadParmsIn&) { mayReturn.wait(); };
    char text[] = "hello";
    EXPECT_EQ(Send(Broadcast(text, 3)), kEventOk);
    bool bothSeen = fakes.WaitForCalls(0, Entry::Read, 1) && fakes.WaitForCalls(3, Entry::Read, 1);
    letGo.set_value();
    ASSERT_TRUE(bothSeen);
    ASSERT_TRUE(StopHandlers());

    const Received first = fakes.Calls(0, Entry::Read).at(0);
    const Received other = fakes.Calls(3, Entry::Read).at(0);
    EXPECT_EQ(first.read.size, sizeof(_ReadParmsIn));
    EXPECT_EQ(first.read.version, 1u);
    EXPECT_EQ(first.read.reserved12, 1);
    EXPECT_EQ(first.read.tag, 3u);
    EXPECT_EQ(first.text, std::string("hello", 6));
    EXPECT_NE(first.read.data, static_cast<void*>(text));
    EXPECT_NE(first.read.data, other.read.data);  // one copy per plugin
    EXPECT_NE(first.thread, std::this_thread::get_id());
    EXPECT_NE(first.thread, other.thread);
    EXPECT_TRUE(fakes.Calls(1, Entry::Read).empty());
    EXPECT_TRUE(fakes.Calls(2, Entry::Read).empty());
    EXPECT_TRUE(fakes.Calls(1, Entry::Write).empty());
    EXPECT_TRUE(QueuedEvents().empty());
}

TEST_F(HandlerThreads, BroadcastWithoutACopyTellsThePluginThereIsNothingToRead)
{
    AddPlugin(0, 0x10000, true, false).info.subscriptionMasks[6] = kBroadcastLogMask;
    _EventParmsIn nullData = Broadcast(nullptr);
    nullData.dataLength = 5;
    EXPECT_EQ(Send(nullData), kEventOk);
    if (sizeof(void*) == 4) {  // only there is a failing copy certain without reserving it first
        char text[] = "small";
        _EventParmsIn huge = Broadcast(text);
        huge.dataLength = 0xFFFFFFF0u;
        EXPECT_EQ(Send(huge), kEventOk);
    }
    ASSERT_TRUE(StopHandlers());
    for (const Received& call : fakes.Calls(0, Entry::Read)) {
        EXPECT_EQ(call.read.data, nullptr);
        EXPECT_EQ(call.read.dataLength, 0u);
    }
}

TEST_F(HandlerThreads, BlockedTagIsRefusedUntilABroadcastCarriesIt)
{
    AddPlugin(0, 0x10000, true, false).info.subscriptionMasks[6] = kBroadcastLogMask;
    Results results;
    fakes.behaviour[0].onRead = [&](const _ReadParmsIn&) {
        results.Add(Send(Reply("answer", 7)));
        results.Add(Send(Reply(nullptr, 9)));  // tagged, no payload: no mailbox needed
    };
    ASSERT_EQ(Send(MakeEvent(0, kEventBlockTag, 0, nullptr, 7)), kEventOk);
    ASSERT_EQ(Send(Broadcast("first", 8)), kEventOk);
    EXPECT_EQ(results.At(0), kEventRefused);
    EXPECT_EQ(results.At(1), kEventOk);
    ASSERT_EQ(Send(Broadcast("second", 7)), kEventOk);
    EXPECT_EQ(results.At(2), kEventOk);
    EXPECT_EQ(results.At(3), kEventOk);
    auto queued = QueuedEvents();
    ASSERT_EQ(queued.size(), 3u);
    EXPECT_EQ(queued[1].tag, 7u);
    EXPECT_STREQ(static_cast<const char*>(queued[1].data), "answer");
}

// Plugin 0 answers a broadcast with two tagged payloads; plugin 1 keeps
// every queued buffer until the test releases it.
class Mailbox : public EventBusTest {
protected:
    void SetUp() override
    {
        AddPlugin(0, 0x10000, true, false).info.subscriptionMasks[6] = kBroadcastLogMask;
        AddPlugin(1, 0x20000, false, true).info.subscriptionMasks[3] = 0x10;
        fakes.behaviour[1].writeKeep = 1;
        fakes.behaviour[0].onRead = [this](const _ReadParmsIn&) {
            results.Add(Send(Reply("one", 1)));
            int second = Send(Reply("two", 1));
            secondSawRelease = released.load();
            results.Add(second);
        };
        StartLoop();
        ASSERT_EQ(Send(Broadcast("go")), kEventOk);
        ASSERT_TRUE(fakes.WaitForCalls(1, Entry::Write, 1));
        firstBuffer = fakes.Calls(1, Entry::Write).at(0).write.data;
    }

    Results results;
    std::atomic<bool> released{false};
    std::atomic<bool> secondSawRelease{false};
    void* firstBuffer = nullptr;
};

TEST_F(Mailbox, SecondPayloadWaitsUntilTheFirstIsReleased)
{
    EXPECT_EQ(results.At(0), kEventOk);
    released = true;
    ASSERT_EQ(SendRelease(firstBuffer, 0x20000), kEventOk);
    EXPECT_EQ(results.At(1), kEventOk);
    EXPECT_TRUE(secondSawRelease.load());
    ASSERT_TRUE(fakes.WaitForCalls(1, Entry::Write, 2));
    Received second = fakes.Calls(1, Entry::Write).at(1);
    EXPECT_EQ(second.text, std::string("two", 4));
    EXPECT_EQ(SendRelease(second.write.data, 0x20000), kEventOk);
}

TEST_F(Mailbox, StopMakesAWaitingHandlerGiveUp)
{
    ASSERT_TRUE(StopLoop());
    ASSERT_TRUE(StopHandlers());
    EXPECT_EQ(results.At(1), kEventRefused);
    EXPECT_EQ(fakes.Calls(1, Entry::Write).size(), 1u);
    EXPECT_EQ(SendRelease(firstBuffer, 0x20000), kEventOk);  // still handled while stopping
}

// The waiter passed the stop test before the stop, and its buffer comes back
// only after the loop has ended (as a plugin might release it in its Close):
// queued now, it would never be delivered nor freed.
TEST_F(Mailbox, PayloadFreedAfterTheLoopEndedIsRefused)
{
    ASSERT_TRUE(StopLoop());
    ASSERT_EQ(SendRelease(firstBuffer, 0x20000), kEventOk);
    EXPECT_EQ(results.At(1), kEventRefused);
    EXPECT_TRUE(QueuedEvents().empty());
}

TEST_F(HandlerThreads, StopWaitsForARunningBroadcastAndStartsNoNewOne)
{
    AddPlugin(0, 0x10000, true, false).info.subscriptionMasks[6] = kBroadcastLogMask;
    std::promise<void> letGo;
    std::shared_future<void> mayReturn = letGo.get_future().share();
    std::atomic<bool> finished{false};
    fakes.behaviour[0].onRead = [&](const _ReadParmsIn&) {
        mayReturn.wait();
        finished = true;
    };
    ASSERT_EQ(Send(Broadcast("slow")), kEventOk);
    ASSERT_TRUE(fakes.WaitForCalls(0, Entry::Read, 1));

    core.handlerThreads.BeginStop();
    EXPECT_EQ(Send(Broadcast("during the stop")), kEventRefused);
    auto stopped = std::async(std::launch::async, [this] { core.StopHandlerThreads(); });
    // It cannot return while the Read runs; a short look suffices to catch it.
    EXPECT_EQ(stopped.wait_for(50ms), std::future_status::timeout);
    letGo.set_value();
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(fakes.Calls(0, Entry::Read).size(), 1u);
}

// The refusal is decided before the walk: a broadcast racing the switch at
// the end of the close pass reaches every matching plugin or none.
TEST_F(HandlerThreads, BroadcastRacingTheStopReachesAllOrNone)
{
    for (int fake = 0; fake < kFakePlugins; ++fake)
        AddPlugin(fake, 0x10000 * (fake + 1), true, false).info.subscriptionMasks[6] = kBroadcastLogMask;
    std::atomic<int> accepted{0};
    std::atomic<bool> refused{false};
    std::thread broadcaster([&] {
        while (!refused.load()) {
            const int result = Send(Broadcast("racing"));
            if (result == kEventOk)
                ++accepted;
            else
                refused = true;
        }
    });
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(StopHandlers());
    broadcaster.join();
    for (int fake = 0; fake < kFakePlugins; ++fake)
        EXPECT_EQ(fakes.Calls(fake, Entry::Read).size(), static_cast<size_t>(accepted.load())) << "plugin " << fake;
}

// A thread of the plugin whose library is never released may still
// broadcast while the list is emptied (a race ThreadSanitizer reports).
TEST_F(HandlerThreads, UnloadEmptiesTheListWhileAResidentPluginsThreadBroadcasts)
{
    AddPlugin(0, 0x470000, true, false).info.subscriptionMasks[6] = kBroadcastLogMask;
    AddPlugin(1, 0x10000, true, false).info.subscriptionMasks[6] = kBroadcastLogMask;
    ASSERT_TRUE(StopHandlers());
    std::atomic<bool> done{false};
    std::thread resident([&] {
        while (!done.load())
            EXPECT_EQ(Send(Broadcast("still here")), kEventRefused);
    });
    std::this_thread::sleep_for(5ms);
    core.UnloadPlugins();
    done = true;
    resident.join();
    EXPECT_TRUE(core.pluginHost.plugins.empty());
}

}  // namespace
}  // namespace eventtest
