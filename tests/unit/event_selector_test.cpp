// The pure rules of the event bus: the two selector derivations, the match
// against subscription masks, and stream admission.
#include <gtest/gtest.h>

#include <map>

#include "events/selector.h"
#include "events/stream_admission.h"

namespace {

// Checks the rules that decide who gets an event and whether a stream event is admitted, as plain
// functions without a bus or threads. An event's type is turned into a selector, in one form for
// queued and another for broadcast delivery, and the selector is compared with a plugin's masks in
// the categories that the event's flags set. Stream admission works on a map from source ID to a
// count of admitted events, which the caller owns and the function updates, so the order of calls
// within a test matters.
struct SelectorCase {
    uint32_t type, queued, broadcast;
};

// Both forms keep the low 24 bits. The queued form shifts the top byte left within itself, so 0xFF
// becomes 0xFE and bit 31 is lost. The broadcast form shifts it right and lets bit 24 fall onto
// bit 23, where it merges with a bit already there: 0xFFFFFFFF gives 0x7FFFFFFF.
TEST(EventSelector, QueuedMovesTopByteUpAndBroadcastMovesItDown)
{
    const SelectorCase cases[] = {
        {0x01000002, 0x02000002, 0x00800002},  // a log line: bit 24 -> 25 / 23
        {0x01000010, 0x02000010, 0x00800010},  // a core document
        {0x00000001, 0x00000001, 0x00000001},
        {0x00FFFFFF, 0x00FFFFFF, 0x00FFFFFF},
        {0x80000000, 0x00000000, 0x40000000},  // the highest bit leaves the queued form
        {0xFF000000, 0xFE000000, 0x7F800000},
        {0xFFFFFFFF, 0xFEFFFFFF, 0x7FFFFFFF},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(QueuedSelector(c.type), c.queued) << std::hex << c.type;
        EXPECT_EQ(BroadcastSelector(c.type), c.broadcast) << std::hex << c.type;
    }
}

// The mask is placed in the slot named by category and the other slots stay 0, so a match can come
// from that slot alone unless the selector is 0.
struct MatchCase {
    int category;
    uint32_t mask, flags, selector;
    bool matches;
};

// A category matches when mask & selector equals the selector, so extra mask bits do no harm. A
// selector of 0 is therefore matched even by a mask of 0.
TEST(EventSelector, MatchNeedsEverySelectorBitInTheMaskOfASetCategory)
{
    const MatchCase cases[] = {
        {6, 0x02000002, kEventFlagLog, 0x02000002, true},
        {6, 0xFFFFFFFF, kEventFlagLog, 0x02000002, true},
        {6, 0x00000002, kEventFlagLog, 0x02000002, false},  // bit 25 missing
        {6, 0x02000002, kEventFlagLog, 0x00800002, false},  // bit 23 missing
        {6, 0, kEventFlagLog, 0x02000002, false},           // a mask of 0 matches nothing but 0
        {6, 0, kEventFlagLog, 0, true},
        {6, 0x02000002, kEventFlagStream, 0x02000002, false},  // the category's flag is not set
        {8, 0x10, kEventFlagCategory8, 0x10, true},            // 0x400 selects mask 8
        {0, 0x10, kEventRelease | kEventFlagStream, 0x10, true},  // 0x201 is category 0
        {6, 0x02000002, kEventFlagConfig, 0x02000002, false},     // 0x100 is no category
    };
    for (const auto& c : cases) {
        uint32_t masks[kSubscriptionCategories] = {};
        masks[c.category] = c.mask;
        EXPECT_EQ(MatchesSelector(masks, c.flags, c.selector), c.matches)
            << "category " << c.category << std::hex << " mask " << c.mask << " flags " << c.flags
            << " selector " << c.selector;
    }
}

// Slot 6 is 0 and fails for the log flag, but slot 2 matches for the status flag, and one is
// enough. With log and stream set, slot 2 is not consulted.
TEST(EventSelector, AnyMatchingCategoryIsEnough)
{
    uint32_t masks[kSubscriptionCategories] = {};
    masks[2] = 0x10;
    EXPECT_TRUE(MatchesSelector(masks, kEventFlagLog | kEventFlagStatus, 0x10));
    EXPECT_FALSE(MatchesSelector(masks, kEventFlagLog | kEventFlagStream, 0x10));
}

constexpr uint32_t kStream = 0x50000;

// The two booleans are the start mark and throttling. A start sets the counter to 0 and is not
// counted itself, so kMaxStreamEvents further events fit. The next one is refused as expired and
// removes the entry, which is why the one after it reports a stream that was not started.
TEST(StreamAdmission, StartedStreamTakesItsQuotaThenExpires)
{
    std::map<uint32_t, uint32_t> streams;
    EXPECT_EQ(AdmitStreamEvent(streams, kStream, false, false), kEventStreamNotStarted);
    EXPECT_TRUE(streams.empty());
    EXPECT_EQ(AdmitStreamEvent(streams, kStream, true, false), kEventOk);
    for (int event = 1; event <= kMaxStreamEvents; ++event)
        ASSERT_EQ(AdmitStreamEvent(streams, kStream, false, false), kEventOk) << "event " << event;
    EXPECT_EQ(streams[kStream], uint32_t(kMaxStreamEvents));
    EXPECT_EQ(AdmitStreamEvent(streams, kStream, false, false), kEventStreamExpired);
    // Uses count because operator[] would insert the missing entry.
    EXPECT_EQ(streams.count(kStream), 0u);
    EXPECT_EQ(AdmitStreamEvent(streams, kStream, false, false), kEventStreamNotStarted);
    EXPECT_EQ(AdmitStreamEvent(streams, kStream, true, false), kEventOk);
    EXPECT_EQ(streams[kStream], 0u);
}

TEST(StreamAdmission, RestartResetsTheCounterAndStreamsAreCountedApart)
{
    std::map<uint32_t, uint32_t> streams;
    AdmitStreamEvent(streams, kStream, true, false);
    AdmitStreamEvent(streams, kStream + 1, true, false);
    for (int event = 0; event < 100; ++event)
        AdmitStreamEvent(streams, kStream, false, false);
    EXPECT_EQ(streams[kStream], 100u);
    EXPECT_EQ(streams[kStream + 1], 0u);
    EXPECT_EQ(AdmitStreamEvent(streams, kStream, true, false), kEventOk);
    EXPECT_EQ(streams[kStream], 0u);
}

// Throttling is checked ahead of the start mark, so even a starting event is refused. Since the
// entry is removed, the stream does not resume when throttling ends; it needs a new start.
TEST(StreamAdmission, ThrottlingRefusesEveryStreamEventAndClosesTheStream)
{
    std::map<uint32_t, uint32_t> streams;
    AdmitStreamEvent(streams, kStream, true, false);
    EXPECT_EQ(AdmitStreamEvent(streams, kStream, false, true), kEventThrottled);
    EXPECT_EQ(streams.count(kStream), 0u);
    EXPECT_EQ(AdmitStreamEvent(streams, kStream, true, true), kEventThrottled);
    EXPECT_EQ(streams.count(kStream), 0u);
    EXPECT_EQ(AdmitStreamEvent(streams, kStream, false, false), kEventStreamNotStarted);
    EXPECT_EQ(AdmitStreamEvent(streams, kStream, true, false), kEventOk);
}

// Both the stream flag and type bit 24 are required, and other flags or type bits beside them do
// not matter.
TEST(StreamAdmission, OnlyTheIdentifyingBitsMakeAStreamEvent)
{
    EXPECT_TRUE(IsStreamEvent(kEventFlagStream, kEventTypeBit24));
    EXPECT_TRUE(IsStreamEvent(kEventFlagStream | kEventFlagLog, kEventTypeBit24 | 0x2));
    EXPECT_FALSE(IsStreamEvent(kEventFlagStream, 0x2));
    EXPECT_FALSE(IsStreamEvent(kEventFlagLog, kEventTypeBit24));
}

}  // namespace
