// Plugins reach the core's event entry from C: an allocation that fails
// inside it must come back as result -1, never as an exception unwinding
// into the plugin's frames, and must leave nothing half done (a handler
// thread still counted, a stream left open, a buffer leaked).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "event_bus_fixture.h"
#include "failing_allocator.h"

namespace eventtest {
namespace {

using alloctest::FailingAllocations;

constexpr uint32_t kPluginId = 0x30000;
constexpr uint32_t kBroadcastLogMask = 0x00800002;

_EventParmsIn StreamStart(uint32_t stream, bool start)
{
    _EventParmsIn event = MakeEvent(stream, kEventFlagStream, kEventTypeBit24, "frame");
    event.streamStart = start ? 1 : 0;
    return event;
}

using AllocationFailure = EventBusTest;

// A broadcast to two plugins, with its allocations failing from the first
// one on, then from the second on, and so on up to the first that is
// accepted: each is either accepted and reaches both, or -1, when some
// plugin's thread could not be started; the other plugin still gets it
// (the first, when only the second's thread failed), never twice. The stop
// never waits for a thread that never started.
TEST_F(AllocationFailure, BroadcastWhoseThreadCannotBeStartedIsMinusOne)
{
    AddPlugin(0, 0x10000, true, false).info.subscriptionMasks[6] = kBroadcastLogMask;
    AddPlugin(1, 0x20000, true, false).info.subscriptionMasks[6] = kBroadcastLogMask;
    int refused = 0;
    bool accepted = false;
    for (int allowed = 0; allowed < 20 && !accepted; ++allowed) {
        int result = -100;
        {
            FailingAllocations failing(allowed);
            result = Send(MakeEvent(0, kEventFlagLog, kEventTypeLogText | kEventTypeBit24, "no thread"));
        }
        accepted = result == kEventOk;
        refused += result == kEventNoMemory;
        ASSERT_TRUE(accepted || result == kEventNoMemory) << result << " with " << allowed << " allocations";
    }
    EXPECT_TRUE(StopHandlers(5s)) << "the stop waits for a thread that never started";
    EXPECT_TRUE(accepted);
    // Each thread start allocates: at least the runs that failed at the
    // first and at the second plugin's thread were refused.
    EXPECT_GE(refused, 2);
    // The second plugin's thread starts last: once it started, the broadcast
    // was accepted. The first one's also ran in the refused runs that failed
    // only at the second, of which there is at least one.
    EXPECT_EQ(fakes.Calls(1, Entry::Read).size(), 1u);
    EXPECT_GE(fakes.Calls(0, Entry::Read).size(), 2u);
    EXPECT_LE(fakes.Calls(0, Entry::Read).size(), 1u + refused);
}

// A send to the parent while nothing is queued goes out from the sender's
// thread: it needs no allocation, so a shortage does not refuse it.
TEST_F(AllocationFailure, SendToParentWhileNothingIsQueuedNeedsNoAllocation)
{
    // The I/O service does not run here.
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    ASSERT_TRUE(core.parentLink.Attach(ends[1]));
    _EventParmsIn event = MakeEvent(kPluginId, kEventSendToParent, 0);
    event.data = std::calloc(100, 1);  // the core's from here on: a leak shows under ASan
    event.dataLength = 100;
    int result = -100;
    {
        FailingAllocations failing;
        result = Send(event);
    }
    EXPECT_EQ(result, kEventOk);
    EXPECT_EQ(core.parentLink.QueuedSends(), 0u);
    char packet[200];
    EXPECT_EQ(recv(ends[0], packet, sizeof packet, MSG_DONTWAIT), 100);
    close(ends[0]);
}

TEST_F(AllocationFailure, EventsThatCannotBeQueuedAreMinusOneAndLeaveNoCopy)
{
    int accepted = 0, failed = 0;
    {
        FailingAllocations failing;
        // The queue grows in blocks: some appends need no allocation.
        for (int i = 0; i < 8; ++i) {
            const int result = Send(MakeEvent(kPluginId, kEventFlagCategory3, 0x10, "queued"));
            accepted += result == kEventOk;
            failed += result == kEventNoMemory;
        }
    }
    EXPECT_GT(failed, 0);
    EXPECT_EQ(accepted + failed, 8);
    EXPECT_EQ(QueuedEvents().size(), static_cast<size_t>(accepted));
}

TEST_F(AllocationFailure, StreamAdmittedByAFailedCallIsClosedAgain)
{
    int result = -100;
    {
        FailingAllocations failing;  // not even the stream's entry
        result = Send(StreamStart(0x900000, true));
    }
    EXPECT_EQ(result, kEventNoMemory);
    EXPECT_EQ(Send(StreamStart(0x900000, false)), kEventStreamNotStarted);

    // The entry is made, the append fails (on one of the first few streams).
    uint32_t failedStream = 0;
    for (uint32_t stream = 0x100000; stream < 0x180000 && failedStream == 0; stream += 0x10000) {
        {
            FailingAllocations failing(1);
            result = Send(StreamStart(stream, true));
        }
        if (result == kEventNoMemory)
            failedStream = stream;
    }
    ASSERT_NE(failedStream, 0u);
    EXPECT_EQ(Send(StreamStart(failedStream, false)), kEventStreamNotStarted);
}

TEST_F(AllocationFailure, TagThatCannotBeBlockedIsMinusOne)
{
    int result = -100;
    {
        FailingAllocations failing;
        result = Send(MakeEvent(0, kEventBlockTag, 0, nullptr, 7));
    }
    EXPECT_EQ(result, kEventNoMemory);
}

}  // namespace
}  // namespace eventtest
