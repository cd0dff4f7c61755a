// Event records whose size and version words hold anything: the core reads
// the fields by position, never trusts or checks those two words, and
// writes nothing into the reply but its result.
#include <cstring>

#include "event_bus_fixture.h"

namespace eventtest {
namespace {

constexpr uint32_t kPluginId = 0x30000;

struct Words {
    uint32_t size, version;
};

// Sends `event` with both records' first two words set to `words`; the
// reply's other words must come back as they went.
int SendWith(_EventParmsIn event, Words words)
{
    event.size = words.size;
    event.version = words.version;
    _EventParmsOut reply{words.size, words.version, 0};
    CoreEventEntry(&event, &reply);
    EXPECT_EQ(reply.size, words.size);
    EXPECT_EQ(reply.version, words.version);
    return reply.result;
}

using BadRecordWords = EventBusTest;

TEST_F(BadRecordWords, AnySizeAndVersionTakeTheSamePaths)
{
    core.logLevels[3].store(kLogWarning);
    const Words odd[] = {{0, 0}, {1, 0xFFFFFFFFu}, {0xFFFFFFFFu, 2}, {8, 1}, {4096, 1}};
    for (const Words& words : odd) {
        SCOPED_TRACE(std::to_string(words.size) + "/" + std::to_string(words.version));
        char text[] = "payload";
        EXPECT_EQ(SendWith(MakeEvent(kPluginId, kEventFlagCategory3, 0x10, text), words), kEventOk);
        EXPECT_EQ(SendWith(MakeEvent(kPluginId, kEventFlagLog, kEventTypeLevelQuery), words), kLogWarning);
        EXPECT_EQ(SendWith(MakeEvent(0, kEventBlockTag, 0, nullptr, 7), words), kEventOk);
        _EventParmsIn release = MakeEvent(kPluginId, kEventRelease, 0);
        release.data = text;  // unknown to the registry: nothing is freed
        EXPECT_EQ(SendWith(release, words), kEventOk);
    }
    const auto queued = QueuedEvents();
    ASSERT_EQ(queued.size(), sizeof odd / sizeof odd[0]);
    for (size_t i = 0; i < queued.size(); ++i) {
        EXPECT_EQ(queued[i].size, odd[i].size) << "the queued copy is the whole record";
        EXPECT_STREQ(static_cast<const char*>(queued[i].data), "payload");
    }
    EXPECT_TRUE(core.handlerThreads.IsBlocked(7));
}

}  // namespace
}  // namespace eventtest
