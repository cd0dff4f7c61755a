// Configuration documents carrying log levels: which ones change levels, and
// that a queued one is applied through the I/O service.
#include "event_bus_fixture.h"
#include "log/log_levels.h"

namespace eventtest {
namespace {

using LogLevelDocument = EventBusTest;

const char kSetIndex3To50[] =
    "<Core Delta=\"1\"><Modules><Module><Plugin ID=\"196608\" LogLevel=\"50\"/></Module></Modules></Core>";

TEST(LogLevelDocumentText, OnlyADeltaDocumentChangesLevels)
{
    LogLevels levels;
    const char* ignored[] = {
        "<Core><Modules><Module><Plugin ID=\"196608\" LogLevel=\"50\"/></Module></Modules></Core>",
        "<Core Delta=\"2\"><Modules><Module><Plugin ID=\"196608\" LogLevel=\"50\"/></Module></Modules></Core>",
        "<Core Delta=\"1\"><Modules><Module><Plugin ID=\"196608\" LogLevel=\"50\"/></Module></Modules>",
        "not xml at all",
        "",
    };
    for (const char* text : ignored) {
        EXPECT_FALSE(levels.ApplyLevelDocument(text)) << text;
        EXPECT_EQ(levels.LogLevelAt(3), kLogLevelUnset) << text;
    }
    EXPECT_TRUE(levels.ApplyLevelDocument(kSetIndex3To50));
    EXPECT_EQ(levels.LogLevelAt(3), 50);
    EXPECT_FALSE(levels.ApplyLevelDocument(kSetIndex3To50)) << "no change, so nothing to save";
    // The root element's name is not checked.
    EXPECT_TRUE(levels.ApplyLevelDocument(
        "<Other Delta=\"1\"><Modules><Module><Plugin ID=\"196608\" LogLevel=\"-1\"/></Module></Modules></Other>"));
    EXPECT_EQ(levels.LogLevelAt(3), kLogLevelUnset);
}

TEST_F(LogLevelDocument, QueuedDocumentIsAppliedOnTheIoService)
{
    AddPlugin(0, 0x10000, false, false);
    _EventParmsIn document = MakeEvent(0x10000, kEventFlagConfig, kEventTypeXml | kEventTypeBit24, kSetIndex3To50);
    document.dataLength -= 1;  // a document is sent without its NUL
    ASSERT_EQ(Send(document), kEventOk);
    StartLoop();
    ASSERT_TRUE(StopLoop());
    EXPECT_EQ(core.LogLevelAt(3), kLogLevelUnset);  // not applied on the loop's thread
    core.ioService.poll();
    EXPECT_EQ(core.LogLevelAt(3), 50);
}

}  // namespace
}  // namespace eventtest
