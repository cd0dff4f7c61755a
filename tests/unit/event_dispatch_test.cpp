// The event entry on the caller's thread: the path each event takes, the
// result it gets, and what lands in the queue.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "event_bus_fixture.h"

namespace eventtest {
namespace {

// The upper 16 bits are the index into the level table: 0x30000 gives 3, the index the tests pass
// to SetLogLevel.
constexpr uint32_t kPluginId = 0x30000;
constexpr uint32_t kStreamFlags = kEventFlagStream;
// Stream data needs both the stream flag and this type bit; with the flag alone an event skips the
// stream checks.
constexpr uint32_t kStreamType = kEventTypeBit24;

_EventParmsIn StreamEvent(uint32_t stream, bool start, const char* text = "frame")
{
    _EventParmsIn event = MakeEvent(stream, kStreamFlags, kStreamType, text);
    event.streamStart = start ? 1 : 0;
    return event;
}

using EventDispatch = EventBusTest;

// Compares the queued record with the sent one byte for byte, so a field that the core drops or
// alters fails the test, even one it has no use for.
TEST_F(EventDispatch, QueuedEventIsAWholeCopyWithThePayloadCopied)
{
    char text[] = "payload";
    _EventParmsIn event = MakeEvent(kPluginId, kEventFlagCategory3, 0x1234, text, 0);
    event.level = 42;
    // A nonzero pattern, so that a copy which leaves these bytes at zero is noticed.
    std::memset(event.reserved51, 0xAB, sizeof(event.reserved51));
    ASSERT_EQ(Send(event), kEventOk);
    // Both words have seven letters, so the new text just fits the eight-byte array.
    std::strcpy(text, "changed");  // the sender may reuse its buffer at once

    auto queued = QueuedEvents();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_NE(queued[0].data, static_cast<void*>(text));
    EXPECT_STREQ(static_cast<const char*>(queued[0].data), "payload");
    _EventParmsIn expected = event;
    // The data pointer is the one field that must differ, so it is taken from the queued record
    // before the comparison.
    expected.data = queued[0].data;
    EXPECT_EQ(std::memcmp(&queued[0], &expected, sizeof(expected)), 0);
}

// Null with length 5 and a real pointer with length 0 both end up as null and 0, so whoever takes
// the event never meets a length without bytes or a pointer without a length.
TEST_F(EventDispatch, EmptyPayloadIsQueuedAsNullAndZero)
{
    char text[] = "x";
    _EventParmsIn nullData = MakeEvent(kPluginId, kEventFlagCategory3, 0);
    nullData.dataLength = 5;
    _EventParmsIn zeroLength = MakeEvent(kPluginId, kEventFlagCategory3, 0, text);
    zeroLength.dataLength = 0;
    EXPECT_EQ(Send(nullData), kEventOk);
    EXPECT_EQ(Send(zeroLength), kEventOk);
    for (const auto& queued : QueuedEvents()) {
        EXPECT_EQ(queued.data, nullptr);
        EXPECT_EQ(queued.dataLength, 0u);
    }
}

TEST_F(EventDispatch, WholeWordFlagsOnlyWhenExact)
{
    // 0x0201 is a category-0 event, not a release; 0x1001 with sourceId 0 is a broadcast.
    EXPECT_EQ(Send(MakeEvent(kPluginId, kEventRelease | kEventFlagStream, 0, "a")), kEventOk);
    // A release would have left the queue empty, so the one entry shows that the extra bit turned
    // the event into an ordinary one.
    ASSERT_EQ(QueuedEvents().size(), 1u);
    EXPECT_EQ(Send(MakeEvent(0, kEventBlockTag | kEventFlagStream, 0, nullptr, 9)), kEventOk);
    // Tag 9 stays free because the flags word must equal kEventBlockTag exactly; containing its
    // bits is not enough.
    EXPECT_FALSE(core.handlerThreads.IsBlocked(9));
}

TEST_F(EventDispatch, LevelQueryAnswersFromTheLevelTable)
{
    core.SetLogLevel(3, 50);
    _EventParmsIn query = MakeEvent(0x30000, kEventFlagLog, kEventTypeLevelQuery);
    EXPECT_EQ(Send(query), 50);
    // 0x40000 is index 4, for which no level was set, so the answer is the unset value and not
    // that of index 3.
    query.sourceId = 0x40000;
    EXPECT_EQ(Send(query), kLogLevelUnset);
    query.sourceId = 0x0FF0000;  // index 255 has no entry
    EXPECT_EQ(Send(query), kLogLevelUnset);
    // A query is answered in the reply and puts nothing in the queue, so the stop does not affect
    // it.
    core.RequestStop();
    query.sourceId = 0x30000;
    EXPECT_EQ(Send(query), 50);
    EXPECT_TRUE(QueuedEvents().empty());
}

TEST_F(EventDispatch, FilteredLogLineLeavesTheResultAlone)
{
    core.SetLogLevel(3, kLogWarning);
    _EventParmsIn line = MakeEvent(0x30000, kEventFlagLog, kEventTypeLogText | kEventTypeBit24, "quiet");
    line.level = kLogInfo;
    // The result starts at 77, a value the core has no reason to write, so finding it again shows
    // that the reply was not touched. The test calls PluginEvent itself because Send makes its own
    // reply.
    _EventParmsOut reply{sizeof(_EventParmsOut), 1, 77};
    core.PluginEvent(&line, &reply);
    EXPECT_EQ(reply.result, 77);
    EXPECT_TRUE(QueuedEvents().empty());
    // The limit is inclusive: with the level at kLogWarning a warning passes, while the kLogInfo
    // line above was dropped.
    line.level = kLogWarning;
    EXPECT_EQ(Send(line), kEventOk);
    EXPECT_EQ(QueuedEvents().size(), 1u);
}

TEST_F(EventDispatch, WhileStoppingQueuedEventsAreRefusedButLogLinesStillReachTheConsole)
{
    core.RequestStop();
    _EventParmsIn line = MakeEvent(0x30000, kEventFlagLog, kEventTypeLogText | kEventTypeBit24, "late line");
    line.level = kLogWarning;
    // The result speaks only of the queue: the line is refused there and yet printed, as the next
    // check shows.
    EXPECT_EQ(Send(line), kEventRefused);
    EXPECT_TRUE(core.HasLine(0x30000, kLogWarning, "late line"));
    EXPECT_EQ(Send(MakeEvent(kPluginId, kEventFlagCategory3, 0, "data")), kEventRefused);
    EXPECT_EQ(Send(StreamEvent(0x50000, true)), kEventRefused);
    // Everything that is not queued is still handled.
    EXPECT_EQ(Send(MakeEvent(0, kEventBlockTag, 0, nullptr, 7)), kEventOk);
    EXPECT_EQ(Send(MakeEvent(0, kEventFlagLog, kEventTypeLogText, "b")), kEventOk);
    // The address of a local is not a registered buffer, so the release is accepted and frees
    // nothing.
    EXPECT_EQ(SendRelease(&line, kPluginId), kEventOk);
    EXPECT_TRUE(QueuedEvents().empty());
    // The refused start above must not leave the stream open, or later events would pass as parts
    // of a stream whose beginning was never queued.
    EXPECT_FALSE(core.streamTable.IsOpen(0x50000));
}

// Follows one stream through its life: refused before a start, admitted up to the limit, expired
// by one event too many, and then closed until a new start.
TEST_F(EventDispatch, StreamAdmissionResultsInOrder)
{
    const uint32_t stream = 0x50000;
    EXPECT_EQ(Send(StreamEvent(stream, false)), kEventStreamNotStarted);
    _EventParmsIn notQuiteStart = StreamEvent(stream, false);
    // Only the value 1 starts a stream; 2 is treated like 0, although it is not zero.
    notQuiteStart.streamStart = 2;
    EXPECT_EQ(Send(notQuiteStart), kEventStreamNotStarted);
    EXPECT_EQ(Send(StreamEvent(stream, true)), kEventOk);
    // The start does not use up the allowance: kMaxStreamEvents further events are admitted after
    // it.
    int admitted = 0;
    for (int event = 0; event < kMaxStreamEvents; ++event)
        admitted += Send(StreamEvent(stream, false)) == kEventOk;
    EXPECT_EQ(admitted, kMaxStreamEvents);
    EXPECT_EQ(Send(StreamEvent(stream, false)), kEventStreamExpired);
    // The expired event closed the stream, so the same event now gets a different answer.
    EXPECT_EQ(Send(StreamEvent(stream, false)), kEventStreamNotStarted);
    // The admitted events plus the start; the refused ones left nothing behind.
    EXPECT_EQ(QueuedEvents().size(), size_t(kMaxStreamEvents + 1));
    // Category 0 without type bit 24 is no stream data.
    EXPECT_EQ(Send(MakeEvent(stream, kEventFlagStream, 0x2, "plain")), kEventOk);
}

TEST_F(EventDispatch, ThrottlingRefusesStreamEventsAndClosesTheStream)
{
    const uint32_t stream = 0x50000;
    ASSERT_EQ(Send(StreamEvent(stream, true)), kEventOk);
    core.videoThrottled.store(true);
    EXPECT_EQ(Send(StreamEvent(stream, false)), kEventThrottled);
    // A start is refused as well, so a stream cannot be reopened while throttling lasts.
    EXPECT_EQ(Send(StreamEvent(stream, true)), kEventThrottled);
    // Throttling concerns stream data only; other events are still queued.
    EXPECT_EQ(Send(MakeEvent(kPluginId, kEventFlagCategory3, 0, "other")), kEventOk);
    core.videoThrottled.store(false);
    // Lifting the throttle does not revive the stream. The event refused above closed it, so the
    // sender has to start again.
    EXPECT_EQ(Send(StreamEvent(stream, false)), kEventStreamNotStarted);
    EXPECT_EQ(Send(StreamEvent(stream, true)), kEventOk);
}

// A tagged event is an answer to a broadcast and is taken only from the handler thread that runs
// the plugin's Read. The test's own thread is not one, so the event is refused with or without a
// payload.
TEST_F(EventDispatch, TaggedEventFromAPluginsOwnThreadIsRefused)
{
    EXPECT_EQ(Send(MakeEvent(kPluginId, kEventFlagCategory3, 0, "reply", 5)), kEventRefused);
    EXPECT_EQ(Send(MakeEvent(kPluginId, kEventFlagCategory3, 0, nullptr, 5)), kEventRefused);
    EXPECT_TRUE(QueuedEvents().empty());
}

TEST_F(EventDispatch, ReleaseOfAnUnknownBufferChangesNothing)
{
    int buffer = 0;
    core.AddBufferHolder(&buffer, 0x10000);
    // The buffer is known but this holder is not, so the entry of 0x10000 has to survive. A
    // release counts only for the pair of buffer and holder.
    EXPECT_EQ(SendRelease(&buffer, 0x20000), kEventOk);
    EXPECT_EQ(SendRelease(nullptr, 0x10000), kEventOk);
    auto left = core.bufferHolders.TakeAll();
    ASSERT_EQ(left.size(), 1u);
    // The second member of an entry is the holder, here the one that never released.
    EXPECT_EQ(left[0].second, 0x10000u);
}

TEST_F(EventDispatch, ReleaseOfTheLastHolderFreesTheBuffer)
{
    // The core frees the buffer itself, so it must come from malloc and the test must not free it.
    void* buffer = std::malloc(16);
    core.AddBufferHolder(buffer, 0x10000);
    core.AddBufferHolder(buffer, 0x20000);
    EXPECT_EQ(SendRelease(buffer, 0x10000), kEventOk);
    EXPECT_EQ(SendRelease(buffer, 0x20000), kEventOk);  // freed here; a leak shows under ASan
    EXPECT_TRUE(core.bufferHolders.TakeAll().empty());
}

// Sending to the parent hands the buffer over to the core even when the send is refused, so the
// test does not free it on either path.
TEST_F(EventDispatch, SendToParentWithoutAPipeFreesTheBufferAndRefuses)
{
    _EventParmsIn event = MakeEvent(kPluginId, kEventSendToParent, 0);
    event.data = std::malloc(100);
    event.dataLength = 100;
    EXPECT_EQ(Send(event), kEventRefused);
    EXPECT_TRUE(QueuedEvents().empty());
}

TEST_F(EventDispatch, SendToParentThatNeverRunsStillFreesTheBuffer)
{
    // The I/O service never runs here: the posted send is destroyed with it
    // and must free the buffer (a leak shows under ASan).
    int ends[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    // The link takes over this end, so the test closes only the other one.
    ASSERT_TRUE(core.parentLink.Attach(ends[1]));
    close(ends[0]);
    _EventParmsIn event = MakeEvent(kPluginId, kEventSendToParent, 0);
    event.data = std::malloc(100);
    event.dataLength = 100;
    // The result says that the send was accepted and posted, not that anything was written to the
    // socket.
    EXPECT_EQ(Send(event), kEventOk);
    EXPECT_TRUE(QueuedEvents().empty());
}

// A payload that cannot be copied: only a 32-bit address space reliably
// refuses such an allocation without first reserving it.
TEST_F(EventDispatch, PayloadThatCannotBeCopiedGetsNoMemoryAndClosesItsStream)
{
    if (sizeof(void*) != 4)
        GTEST_SKIP() << "needs a 32-bit address space";
    const uint32_t stream = 0x50000;
    char text[] = "small";
    _EventParmsIn huge = StreamEvent(stream, true, text);
    // This is 16 bytes short of 4 GiB, more than a 32-bit process can allocate. The allocation
    // fails before any byte is copied, so the short text is not read past its end.
    huge.dataLength = 0xFFFFFFF0u;
    EXPECT_EQ(Send(huge), kEventNoMemory);
    // The start was refused for lack of memory, so the stream must not count as open.
    EXPECT_EQ(Send(StreamEvent(stream, false)), kEventStreamNotStarted);
    EXPECT_TRUE(QueuedEvents().empty());
}

struct Words {
    uint32_t size, version;
};

// Sends `event` with both records' first two words set to `words`; the
// reply's other words must come back as they went.
int SendWith(_EventParmsIn event, Words words)
{
    event.size = words.size;
    event.version = words.version;
    // The words are the same in both records, and the result starts at 0 so that it holds only
    // what the core writes.
    _EventParmsOut reply{words.size, words.version, 0};
    CoreEventEntry(&event, &reply);
    EXPECT_EQ(reply.size, words.size);
    EXPECT_EQ(reply.version, words.version);
    return reply.result;
}

// Records whose size and version words hold anything: the core reads the
// fields by position, never trusts or checks those two words, and writes
// nothing into the reply but its result.
TEST_F(EventDispatch, AnySizeAndVersionTakeTheSamePaths)
{
    core.SetLogLevel(3, kLogWarning);
    const Words odd[] = {{0, 0}, {1, 0xFFFFFFFFu}, {0xFFFFFFFFu, 2}, {8, 1}, {4096, 1}};
    for (const Words& words : odd) {
        SCOPED_TRACE(std::to_string(words.size) + "/" + std::to_string(words.version));
        char text[] = "payload";
        EXPECT_EQ(SendWith(MakeEvent(kPluginId, kEventFlagCategory3, 0x10, text), words), kEventOk);
        // The source is index 3, so the answer is the level set at the top, whatever the two words
        // say.
        EXPECT_EQ(SendWith(MakeEvent(kPluginId, kEventFlagLog, kEventTypeLevelQuery), words), kLogWarning);
        EXPECT_EQ(SendWith(MakeEvent(0, kEventBlockTag, 0, nullptr, 7), words), kEventOk);
        _EventParmsIn release = MakeEvent(kPluginId, kEventRelease, 0);
        release.data = text;  // unknown to the registry: nothing is freed
        EXPECT_EQ(SendWith(release, words), kEventOk);
    }
    const auto queued = QueuedEvents();
    // Of the four events in a round only the first is queued, so five rounds leave five records,
    // in the order of the table.
    ASSERT_EQ(queued.size(), sizeof odd / sizeof odd[0]);
    for (size_t i = 0; i < queued.size(); ++i) {
        EXPECT_EQ(queued[i].size, odd[i].size) << "the queued copy is the whole record";
        EXPECT_STREQ(static_cast<const char*>(queued[i].data), "payload");
    }
    // Tag 7 was blocked once in each round; blocking it again is accepted and leaves it blocked.
    EXPECT_TRUE(core.handlerThreads.IsBlocked(7));
}

}  // namespace
}  // namespace eventtest
