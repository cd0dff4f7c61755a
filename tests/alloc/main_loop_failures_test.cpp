// The main loop under allocation failures: a shortage while a batch is
// taken or an event's delivery begins must neither end the process nor
// lose, repeat or reorder an event; the loop goes on once memory is back.
#include <atomic>
#include <thread>

#include "event_bus_fixture.h"
#include "failing_allocator.h"

namespace eventtest {
namespace {

using alloctest::FailingAllocations;

constexpr int kEvents = 40;

// The plugin's Write allocates nothing: it notes the number each event
// carries in its level, in the order of the calls.
int32_t writtenNumbers[kEvents * 2];
std::atomic<int> writes{0};

int NotingWrite(void* in, void*)
{
    const int slot = writes.fetch_add(1);
    if (slot < kEvents * 2)
        writtenNumbers[slot] = static_cast<_WriteParmsIn*>(in)->level;
    return 0;
}

_EventParmsIn Numbered(int32_t number)
{
    _EventParmsIn event = MakeEvent(0x70000, kEventFlagCategory3, 0x10, "numbered");
    event.level = number;
    return event;
}

// (allocations allowed on the loop's thread, allocations failing after them)
class MainLoopAllocationFailure : public EventBusTest, public ::testing::WithParamInterface<std::pair<int, int>> {};

// Events from two threads (two lanes of the queue), then the loop with a
// shortage that begins after some allocations and passes after a few
// failed ones: every event reaches the plugin once, in the order of its
// sending, and the loop still ends at the stop.
TEST_P(MainLoopAllocationFailure, ShortageWhileDeliveringLosesAndReordersNothing)
{
    const auto [allowed, failures] = GetParam();
    AddPlugin(0, 0x10000, false, true).info.subscriptionMasks[3] = 0x10;
    core.pluginHost.plugins.back().Write = NotingWrite;
    writes.store(0);
    int32_t number = 0;
    for (int round = 0; round < kEvents / 4; ++round) {
        ASSERT_EQ(Send(Numbered(number++)), kEventOk);
        std::thread other([&] {
            ASSERT_EQ(Send(Numbered(number)), kEventOk);
            ASSERT_EQ(Send(Numbered(number + 1)), kEventOk);
        });
        other.join();
        number += 2;
        ASSERT_EQ(Send(Numbered(number++)), kEventOk);
    }
    std::thread loop([&, allowed = allowed, failures = failures] {
        FailingAllocations failing(allowed, failures);
        core.RunMainLoop();
    });
    for (int waited = 0; writes.load() < kEvents && waited < 10000; waited += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    core.RequestStop();
    loop.join();
    ASSERT_EQ(writes.load(), kEvents);
    for (int slot = 0; slot < kEvents; ++slot)
        ASSERT_EQ(writtenNumbers[slot], slot);
    EXPECT_TRUE(core.bufferHolders.TakeAll().empty()) << "every copy was freed";
}

INSTANTIATE_TEST_SUITE_P(Shortages, MainLoopAllocationFailure,
                         ::testing::Values(std::pair{0, 1}, std::pair{0, 4}, std::pair{1, 1}, std::pair{1, 4},
                                           std::pair{2, 2}, std::pair{3, 3}, std::pair{5, 5}, std::pair{8, 8}));

}  // namespace
}  // namespace eventtest
