// Time in the kit: the throttling rule with its release delay on the
// core's clock as the test drives it, and a thread's CPU time over an
// interval, which tells a worker that waits from one that spins.
#include <atomic>
#include <thread>

#include "core_process.h"
#include "kit_support.h"

namespace dvrtest {
namespace {

constexpr uint32_t kPluginId = 0x10000;

class KitTime : public ::testing::Test {
protected:
    InstallTree tree;
};

// A stream event from the plugin's source, started each time.
int StreamEvent(DvrKit* kit)
{
    _EventParmsIn event;
    InitEvent(&event, kPluginId, kEventFlagStream, kEventTypeBit24);
    event.streamStart = 1;
    return DvrKitSend(kit, &event);
}

TEST_F(KitTime, ThrottlingEndsAfterTheReleaseDelayOnTheTestsClock)
{
    const std::string subscribed = std::to_string(DVR_QUEUED_SELECTOR(kEventTypeXml | kEventTypeBit24));
    Kit kit = HostedKit(tree.AddPlugin("p.so", "write=1\nmask2=" + subscribed + "\non_write=log text=status\n"));
    DvrKitSetClock(kit.get(), 1000);
    EXPECT_EQ(DvrKitNow(kit.get()), 1000);
    struct Step {
        int64_t advanceMs;
        int memoryLow;
        int sent;     // the document
        int stream;   // a stream event's result after the check
    } steps[] = {
        {0, 1, 1, kEventThrottled},
        {1000, 1, 0, kEventThrottled},  // the last low check is at 1 s
        {1000, 0, 0, kEventOk},         // the dispatcher follows at once
        {58999, 0, 0, kEventOk},        // 59.999 s after the last low check
        {1, 0, 1, kEventOk},            // 60 s: released
        {60000, 0, 0, kEventOk},
    };
    for (const Step& step : steps) {
        DvrKitAdvanceClock(kit.get(), step.advanceMs);
        EXPECT_EQ(DvrKitHousekeepingCheck(kit.get(), step.memoryLow), step.sent) << DvrKitNow(kit.get());
        EXPECT_EQ(StreamEvent(kit.get()), step.stream) << DvrKitNow(kit.get());
    }
    EXPECT_EQ(DvrKitNow(kit.get()), 1000 + 121000 * 1000000LL);
    EXPECT_EQ(Reports(kit.get()), (std::vector<std::string>{"available system memory is low, throttling video",
                                                            "available system memory ok, not throttling video"}));
    EXPECT_EQ(LogLines(kit.get()), (std::vector<std::string>{"status", "status"}));
}

TEST_F(KitTime, ACpuIntervalTellsAWaitingWorkerFromASpinningThread)
{
    Kit kit = HostedKit(tree.AddPlugin("p.so", "worker=1\nworker_actions=log text=w\n"));
    const DvrKitEvent* line = DvrKitNextEvent(kit.get(), kEventFlagLog, kEventTypeLogText, 5000);
    ASSERT_NE(line, nullptr);
    ASSERT_EQ(line->thread, kDvrKitWorkerThread);
    std::atomic<bool> spinning{true};
    std::thread spinner([&] {
        while (spinning.load()) {
        }
    });
    const int64_t waiting = DvrKitThreadCpuOver(line->threadId, 1000);
    const int64_t spun = DvrKitThreadCpuOver(spinner.native_handle(), 1000);
    spinning.store(false);
    spinner.join();
    EXPECT_GE(waiting, 0);
    EXPECT_LT(waiting, 100000000) << "the worker waits for Close";
    EXPECT_GT(spun, 100000000);
}

}  // namespace
}  // namespace dvrtest
