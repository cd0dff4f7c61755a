// The example status watcher under the test kit: a summary per document,
// the level changes of a re-sent core.xml, and the kept document given
// back exactly once.
#include "kit_support.h"

namespace dvrtest {
namespace {

TEST(StatusWatcherUnit, SummarizesDocumentsAndGivesBackTheKeptOne)
{
    Kit kit = HostedKit(ExamplePlugin("status_watcher"));
    DvrKitSetProduct(kit.get(), "Testfam", "4.3.2.1");
    DvrKitSetLogLevel(kit.get(), kCoreSourceId, kLogInfo);

    DvrKitReply first{};
    ASSERT_EQ(DvrKitDeliverCoreDocument(kit.get(), &first), 0);
    EXPECT_EQ(first.keep, 1u);
    EXPECT_EQ(DvrKitHeldCount(kit.get()), 1u);
    EXPECT_EQ(NextLogLine(kit.get(), "^core.xml"), "core.xml: Testfam 4.3.2.1, throttling on, 2 log sources");

    // The next core.xml replaces the kept one, which is given back.
    DvrKitSetLogLevel(kit.get(), kCoreSourceId, kLogWarning);
    DvrKitReply second{};
    ASSERT_EQ(DvrKitDeliverCoreDocument(kit.get(), &second), 0);
    EXPECT_EQ(NextLogLine(kit.get(), "changed"), "core.xml: log level of source -2147483648 changed from 25 to 50");
    const DvrKitEvent* release = DvrKitNextEvent(kit.get(), kEventRelease, 0, 0);
    ASSERT_NE(release, nullptr);
    EXPECT_EQ(release->data, first.data);
    EXPECT_EQ(DvrKitHeldCount(kit.get()), 1u);

    ASSERT_EQ(DvrKitDeliverMemoryStatus(kit.get(), 1, nullptr), 0);
    EXPECT_NE(NextLogLine(kit.get(), "^memory: video throttled \\(as of \\d\\d:\\d\\d:\\d\\d UTC\\)$"), "");
    const char plugins[] = "<Zolt Delta=\"0\"><Modules TotalLoadTimeMs=\"3\" TotalOpenTimeMs=\"4\"><Module ID=\"-2147483648\">"
                           "<Plugin ID=\"-2147483648\"/><Plugin ID=\"65536\"/><Plugin ID=\"1\"/></Module>"
                           "<Module ID=\"1\" Name=\"bad.so\"/></Modules></Zolt>";
    ASSERT_EQ(DvrKitDeliverDocument(kit.get(), kCoreSourceId, kEventFlagConfig, plugins, nullptr), 0);
    EXPECT_EQ(NextLogLine(kit.get(), "^plugins.xml"), "plugins.xml: 1 loaded, 1 failed, load 3 ms, open 4 ms, parent none");

    EXPECT_EQ(DvrKitClose(kit.get()), 0);
    EXPECT_EQ(DvrKitHeldCount(kit.get()), 0u);
    EXPECT_EQ(DvrKitUnload(kit.get()), 0);
    EXPECT_TRUE(Reports(kit.get()).empty()) << Reports(kit.get())[0];
}

}  // namespace
}  // namespace dvrtest
