// The housekeeping tick: the first tick, the once-a-second memory check, the
// clock-jump report, the re-arm and the end of the ticks at stop.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <regex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "core/allocator_stats.h"
#include "core/memory_limit.h"
#include "recording_core.h"
#include "wait_until.h"

namespace {

using dvrtest::RecordingCore;

// Runs `tick` with the last tick's wall clock set `offset` seconds from now,
// again until the wall clock did not move during the tick, so that the
// difference the tick saw is exactly the offset.
template <typename Tick>
void TickAtOffset(RecordingCore& core, time_t offset, Tick tick)
{
    time_t before;
    do {
        before = time(nullptr);
        core.housekeeping.lastTickTime = before + offset;
        core.housekeeping.lastTickWall =
            std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch()).count() + offset * 1'000'000'000LL;
        tick();
    } while (time(nullptr) != before);
}

// Runs `work` on the core's I/O thread and returns its result.
template <typename Work>
auto OnIoThread(dvrcore& core, Work work)
{
    std::packaged_task<decltype(work())()> task(work);
    auto result = task.get_future();
    boost::asio::post(core.ioService, [&task] { task(); });
    return result.get();
}

}  // namespace

TEST(Housekeeping, FirstTickComputesTheLimitAndAnnouncesTheInitialState)
{
    RecordingCore core;
    core.SetClock(0);
    const time_t before = time(nullptr);
    core.Housekeeping();
    const time_t after = time(nullptr);

    EXPECT_EQ(core.housekeeping.memoryLimit, QueryMemoryLimit());
    EXPECT_GE(core.housekeeping.lastTickTime, before);
    EXPECT_LE(core.housekeeping.lastTickTime, after);
    EXPECT_TRUE(core.TakeTexts(kCoreSourceId, kLogWarning).empty());

    auto documents = core.TakeQueued(kEventFlagStatus);
    ASSERT_EQ(documents.size(), 1u);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(documents[0], match,
        std::regex(R"re(<\?xml \?><Zolt><Memory ID="-2147483648" Throttling="0" Time="(\d+)" /></Zolt>)re")))
        << documents[0];
    const long long sent = std::stoll(match[1]);
    EXPECT_GE(sent, before);
    EXPECT_LE(sent, after);
}

TEST(Housekeeping, ThrottlingOffSendsNothingAndThrottlesNothing)
{
    RecordingCore core;
    core.SetClock(0);
    core.throttlingEnabled = false;
    core.Housekeeping();
    EXPECT_EQ(core.housekeeping.memoryLimit, QueryMemoryLimit());  // computed all the same

    core.housekeeping.memoryLimit = 1;  // any heap is above it
    TickAtOffset(core, -1, [&] { core.Housekeeping(); });
    EXPECT_FALSE(core.videoThrottled.load());
    EXPECT_TRUE(core.TakeQueued(kEventFlagStatus).empty());
}

#ifdef DVR_HAVE_TCMALLOC

TEST(Housekeeping, HeapAboveTheLimitThrottlesAtTheFirstTickOfANewSecond)
{
    RecordingCore core;
    core.SetClock(0);
    core.housekeeping.memoryLimit = 1;
    TickAtOffset(core, 0, [&] { core.Housekeeping(); });
    EXPECT_FALSE(core.videoThrottled.load()) << "checked within the same second";

    core.TakeQueued(kEventFlagStatus);
    TickAtOffset(core, -1, [&] { core.Housekeeping(); });
    EXPECT_TRUE(core.videoThrottled.load());
    EXPECT_EQ(core.TakeQueued(kEventFlagStatus).size(), 1u);
}

TEST(AllocatorStats, CountsAllocatedBytes)
{
    constexpr size_t kBlock = 64u << 20;
    const auto before = AllocatedHeapBytes();
    ASSERT_TRUE(before.has_value());
    void* block = std::malloc(kBlock);
    ASSERT_NE(block, nullptr);
    const auto during = AllocatedHeapBytes();
    std::free(block);
    const auto after = AllocatedHeapBytes();
    ASSERT_TRUE(during && after);
    EXPECT_GE(*during, *before + kBlock);
    EXPECT_LT(*after, *during - kBlock / 2);
}

#else

TEST(AllocatorStats, WithoutTcmallocThereIsNoCountAndNoDecision)
{
    EXPECT_FALSE(AllocatedHeapBytes().has_value());
    RecordingCore core;
    core.SetClock(0);
    core.housekeeping.memoryLimit = 1;
    TickAtOffset(core, -1, [&] { core.Housekeeping(); });
    EXPECT_FALSE(core.videoThrottled.load());
    EXPECT_TRUE(core.TakeTexts(kCoreSourceId, kLogWarning).empty());
}

#endif

// A jump is how far the wall clock moved beyond the monotonic clock since
// the last tick: a tick that runs late moves both alike.
TEST(Housekeeping, ReportsClockJumpsAboveOneSecond)
{
    struct Case {
        time_t lastTickOffset;   // where the previous tick's wall clock was, relative to now
        int64_t secondsPassed;   // how far the monotonic clock moved since that tick
        const char* warning;     // expected, or none
    } cases[] = {
        {-3600, 0, "system time changed by 3600 seconds"},
        {10, 0, "system time changed by -10 seconds"},
        {-2, 0, "system time changed by 2 seconds"},
        {-1, 0, nullptr},
        {1, 0, nullptr},
        {0, 0, nullptr},
        {-4, 4, nullptr},  // a tick 4 s late: the clock never moved
        {-30, 30, nullptr},
        {-3604, 4, "system time changed by 3600 seconds"},
        {6, 4, "system time changed by -10 seconds"},
        {0, 2, "system time changed by -2 seconds"},  // the wall clock stood still
        {-5, 4, nullptr},
    };
    RecordingCore core;
    core.SetClock(0);
    core.throttlingEnabled = false;
    for (const auto& c : cases) {
        std::vector<std::string> warnings;
        TickAtOffset(core, c.lastTickOffset, [&] {
            core.housekeeping.lastTickClock = core.clock - c.secondsPassed * 1'000'000'000;
            core.TakeTexts(kCoreSourceId, kLogWarning);
            core.Housekeeping();
            warnings = core.TakeTexts(kCoreSourceId, kLogWarning);
        });
        if (c.warning) {
            EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
        } else {
            EXPECT_TRUE(warnings.empty()) << c.lastTickOffset << ": " << warnings.front();
        }
    }
}

TEST(Housekeeping, TickLeavesExactlyOneWait100MsAhead)
{
    RecordingCore core;
    core.SetClock(0);
    const auto before = std::chrono::steady_clock::now();
    core.Housekeeping();
    const auto after = std::chrono::steady_clock::now();
    EXPECT_GE(core.housekeepingTimer.expiry(), before + std::chrono::milliseconds(100));
    EXPECT_LE(core.housekeepingTimer.expiry(), after + std::chrono::milliseconds(100));
    EXPECT_EQ(core.housekeepingTimer.cancel(), 1u);
}

TEST(Housekeeping, NoTickAfterAFailedOrStoppedWait)
{
    RecordingCore core;
    core.SetClock(0);
    core.OnHousekeepingTimer(boost::asio::error::operation_aborted);
    EXPECT_EQ(core.housekeeping.lastTickTime, 0);

    // A wait that had expired before the stop cancelled the timer completes
    // with success; it must not tick either.
    core.housekeeping.stopped = true;
    core.OnHousekeepingTimer({});
    EXPECT_EQ(core.housekeeping.lastTickTime, 0);
    EXPECT_EQ(core.housekeepingTimer.cancel(), 0u);

    core.housekeeping.stopped = false;
    core.OnHousekeepingTimer({});
    EXPECT_NE(core.housekeeping.lastTickTime, 0);
}

TEST(Housekeeping, TicksRunOnTheIoThreadUntilTheStop)
{
    RecordingCore core;
    core.SetClock(0);
    auto work = boost::asio::make_work_guard(core.ioService);
    std::thread ioThread([&] { core.ioService.run(); });
    boost::asio::post(core.ioService, [&] {
        core.housekeepingTimer.async_wait([&](const boost::system::error_code& e) { core.OnHousekeepingTimer(e); });
    });

    // The first expiry was 100 ms after construction; each tick re-arms for
    // 100 ms later, so three ticks move the expiry by at least 300 ms.
    auto expiry = [&] { return OnIoThread(core, [&] { return core.housekeepingTimer.expiry(); }); };
    const auto firstExpiry = expiry();
    EXPECT_TRUE(dvrtest::WaitUntil([&] { return expiry() >= firstExpiry + std::chrono::milliseconds(300); },
                                   std::chrono::seconds(10), std::chrono::milliseconds(10)));
    EXPECT_NE(OnIoThread(core, [&] { return core.housekeeping.lastTickTime; }), 0);

    boost::asio::post(core.ioService, [&] {
        core.housekeeping.stopped = true;
        core.housekeepingTimer.cancel();
    });
    // The aborted wait's completion was queued by the cancel, ahead of this.
    EXPECT_EQ(OnIoThread(core, [&] { return core.housekeepingTimer.cancel(); }), 0u);

    work.reset();
    core.ioService.stop();
    ioThread.join();
}
