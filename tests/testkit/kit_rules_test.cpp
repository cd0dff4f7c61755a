// The test kit's own rules, shown with the configurable test plugin and a
// plugin linked into this test: the loader's verdicts, the answers to each
// kind of event, the deliveries the core would and would not make, and
// the buffer checks.
#include <cstdlib>
#include <regex>
#include <set>

#include "core_process.h"
#include "kit_support.h"

namespace dvrtest {
namespace {

constexpr uint32_t kPluginId = 0x10000;

class KitRules : public ::testing::Test {
protected:
    // The test plugin copied as p.so with `config`, loaded and opened.
    Kit Host(const std::string& config, const std::string& variant = "test_plugin")
    {
        return HostedKit(tree.AddPlugin("p.so", config, variant));
    }
    InstallTree tree;
};

TEST_F(KitRules, JudgesLoadAsTheLoaderDoes)
{
    struct Case {
        const char* config;
        const char* variant;
        const char* message;
    } cases[] = {
        {"load_return=3\n", "test_plugin", "plugin p.so load returned 3 error 0"},
        {"load_error=7\n", "test_plugin", "plugin p.so load returned 0 error 7"},
        {"id=0x80000000\n", "test_plugin", "plugin p.so ID 0x80000000 already loaded"},
        {"id=0x1000000\n", "test_plugin",
         "plugin p.so ID 0x01000000 exceeds the log level array size, set LogLevelArraySize to 0xfff"},
        {"", "test_plugin_noload", "Core: Failed to load plugin: p.so (missing symbol)"},
    };
    for (const Case& c : cases) {
        Kit kit(DvrKitCreate());
        ASSERT_NE(kit, nullptr);
        const std::string path = tree.AddPlugin("p.so", c.config, c.variant);
        int result = DvrKitOpenLibrary(kit.get(), path.c_str());
        if (result == 0)
            result = DvrKitLoad(kit.get());
        EXPECT_EQ(result, -1) << c.config;
        EXPECT_STREQ(DvrKitMessage(kit.get()), c.message);
        EXPECT_EQ(DvrKitOpen(kit.get()), DVR_KIT_NOT_DELIVERED) << "a rejected plugin is never opened";
    }
    Kit kit(DvrKitCreate());
    EXPECT_EQ(DvrKitCreate(), nullptr) << "one kit at a time";
    EXPECT_EQ(DvrKitOpenLibrary(kit.get(), (tree.pluginsDir + "/missing.so").c_str()), -1);
    EXPECT_EQ(std::string(DvrKitMessage(kit.get())).rfind("Core: Failed to load plugin 'missing.so': ", 0), 0u)
        << DvrKitMessage(kit.get());
}

// Each action of on_write runs in the plugin's Write and sends one event.
TEST_F(KitRules, AnswersEachKindAsTheCoreDoesOrAsTheTestChose)
{
    Kit kit = Host("write=1\nmask2=0x10\n"
                   "on_write=query;event flags=0x1 type=0x1000000 label=nostart;"
                   "event flags=0x1 type=0x1000000 start=1;event flags=0x4 type=0x10 tag=3;"
                   "log level=50 text=hi;broadcast flags=0x4 type=0x10;parent len=5 fill=p\n");
    DvrKitSetLogLevel(kit.get(), kPluginId, kLogWarning);
    struct Case {
        int kind;        // the kind whose result the test chooses, or -1
        int result;
        int expected[6]; // unstarted stream, started stream, tagged, log, broadcast, parent
    } cases[] = {
        {-1, 0, {kEventStreamNotStarted, kEventOk, kEventRefused, kEventOk, kEventOk, kEventOk}},
        {kDvrKitStream, kEventStreamExpired, {4, 4, 1, 0, 0, 0}},
        {kDvrKitQueued, kEventNoMemory, {3, 0, -1, 0, 0, 0}},
        // From here on the stream that the case before started is open.
        {kDvrKitLogLine, kEventThrottled, {0, 0, 1, 5, 0, 0}},
        {kDvrKitBroadcast, kEventRefused, {0, 0, 1, 0, 1, 0}},
        {kDvrKitParent, kEventRefused, {0, 0, 1, 0, 0, 1}},
    };
    _EventParmsIn status;
    InitEvent(&status, kCoreSourceId, kEventFlagStatus, 0x10);
    for (const Case& c : cases) {
        for (int kind = 0; kind < kDvrKitEventKinds; ++kind)
            DvrKitSetResult(kit.get(), kind, kind == c.kind ? c.result : DVR_KIT_AS_CORE);
        const size_t first = DvrKitEventCount(kit.get());
        const size_t firstQuery = DvrKitLevelQueryCount(kit.get());
        ASSERT_EQ(DvrKitDeliver(kit.get(), &status, nullptr), 0);
        std::vector<int> results;
        for (size_t i = first; i < DvrKitEventCount(kit.get()); ++i) {
            const DvrKitEvent* event = DvrKitEventAt(kit.get(), i);
            results.push_back(event->result);
            EXPECT_EQ(event->thread, kDvrKitTestThread);
        }
        EXPECT_EQ(results, std::vector<int>(c.expected, c.expected + 6)) << c.kind;
        // Level queries are recorded apart: the plugin's own, then LogMessage's.
        ASSERT_EQ(DvrKitLevelQueryCount(kit.get()), firstQuery + 2);
        const DvrKitEvent* query = DvrKitLevelQueryAt(kit.get(), firstQuery);
        EXPECT_EQ(query->result, kLogWarning);
        EXPECT_EQ(query->kind, kDvrKitLevelQuery);
        EXPECT_EQ(query->sourceId, kPluginId);
    }
    // Only accepted packets are kept, as the plugin built them.
    ASSERT_EQ(DvrKitPacketCount(kit.get()), 5u);
    uint32_t length = 0;
    EXPECT_EQ(std::string(static_cast<const char*>(DvrKitPacket(kit.get(), 0, &length)), 5), "ppppp");
    EXPECT_EQ(length, 5u);
    DvrKitSetParent(kit.get(), 0);
    ASSERT_EQ(DvrKitDeliver(kit.get(), &status, nullptr), 0);
    EXPECT_EQ(DvrKitEventAt(kit.get(), DvrKitEventCount(kit.get()) - 1)->result, kEventRefused);
    int level = 0;
    EXPECT_STREQ(DvrKitLogLine(kit.get(), 0, &level), "hi");
    EXPECT_EQ(level, kLogWarning);
}

TEST_F(KitRules, DeliversOnlyWhatTheCoreWouldDeliver)
{
    Kit kit = Host("write=1\nread=1\nmask2=0x10\nmask6=0x2\n"
                   "on_ipc=log text=ipc\non_broadcast=event flags=0x4 type=0x10 tag=9 label=b\n");
    _EventParmsIn event;
    InitEvent(&event, kCoreSourceId, kEventFlagStatus, 0x20);  // not subscribed
    EXPECT_EQ(DvrKitDeliver(kit.get(), &event, nullptr), DVR_KIT_NOT_DELIVERED);
    // A configuration document reaches IOCTL whatever the masks, but not
    // when the plugin sent it itself.
    EXPECT_EQ(DvrKitDeliverDocument(kit.get(), kCoreSourceId, kEventFlagConfig, "<Zolt/>", nullptr), 0);
    EXPECT_EQ(DvrKitDeliverDocument(kit.get(), kPluginId, kEventFlagConfig, "<Zolt/>", nullptr), DVR_KIT_NOT_DELIVERED);

    struct Packet {
        uint32_t kind, target, lengthChange;
        int expected;
    } packets[] = {
        {1, 0x00100000, 0, 0},                      // addresses source index 1
        {1, 0x00200000, 0, DVR_KIT_NOT_DELIVERED},  // another plugin
        {8, 0x00100000, 0, DVR_KIT_NOT_DELIVERED},  // stop: for the core
        {7, 0x00100000, 0, DVR_KIT_NOT_DELIVERED},  // identity: for the core
        {1, 0x00100000, 1, DVR_KIT_NOT_DELIVERED},  // header and length disagree
    };
    for (const Packet& p : packets) {
        uint32_t length = 0;
        void* packet = DvrKitBuildPacket(p.kind, p.target, 0, "abc", 3, &length);
        EXPECT_EQ(DvrKitDeliverPacket(kit.get(), packet, length + p.lengthChange, nullptr), p.expected) << p.kind;
        std::free(packet);
    }
    EXPECT_EQ(LogLines(kit.get()), std::vector<std::string>{"ipc"});
    EXPECT_EQ(Reports(kit.get()), std::vector<std::string>{"bad ipc packet length"});

    // A broadcast on a thread of its own may send tagged events.
    _EventParmsIn broadcast;
    InitEvent(&broadcast, 0, kEventFlagLog, kEventTypeLogText);
    broadcast.tag = 4;  // the test plugin takes an untagged empty Read for its reader's
    EXPECT_EQ(DvrKitBroadcast(kit.get(), &broadcast, 1), 0);
    const DvrKitEvent* tagged = DvrKitNextEvent(kit.get(), kEventFlagStatus, 0x10, 5000);
    ASSERT_NE(tagged, nullptr);
    EXPECT_EQ(tagged->tag, 9u);
    EXPECT_EQ(tagged->result, kEventOk);
    EXPECT_EQ(tagged->thread, kDvrKitBroadcastThread);
    broadcast.flags = kEventFlagStatus;
    EXPECT_EQ(DvrKitBroadcast(kit.get(), &broadcast, 0), DVR_KIT_NOT_DELIVERED);
    EXPECT_EQ(DvrKitClose(kit.get()), 0);
    EXPECT_EQ(DvrKitDeliver(kit.get(), &event, nullptr), DVR_KIT_NOT_DELIVERED) << "closed";
}

TEST_F(KitRules, StartsAndEndsThePluginsThreadsAsTheCoreDoes)
{
    Kit kit = Host("worker=1\nworker_blocks=0\nread=1\nreader_blocks=1\n"
                   "worker_actions=log text=worker\nreader_actions=log text=reader\n"
                   "on_close=event flags=0x4 type=0x10 label=closing\n");
    const DvrKitEvent* line;
    std::set<std::pair<std::string, int>> seen;
    while (seen.size() < 2 && (line = DvrKitNextEvent(kit.get(), kEventFlagLog, kEventTypeLogText, 5000)) != nullptr)
        seen.emplace(static_cast<const char*>(line->data), line->thread);
    EXPECT_EQ(seen, (std::set<std::pair<std::string, int>>{{"worker", kDvrKitWorkerThread},
                                                           {"reader", kDvrKitReaderThread}}));
    // Closing, the core refuses queued events with 1; Unload waits for the
    // reader that returns after Close.
    EXPECT_EQ(DvrKitClose(kit.get()), 0);
    const DvrKitEvent* closing = DvrKitNextEvent(kit.get(), kEventFlagStatus, 0x10, 0);
    ASSERT_NE(closing, nullptr);
    EXPECT_EQ(closing->result, kEventRefused);
    EXPECT_EQ(DvrKitUnload(kit.get()), 0);
}

// Each kind and thread pair keeps its own place; level queries are not
// events.
TEST_F(KitRules, WaitsForTheNextEventOfAKindFromAThread)
{
    Kit kit = Host("worker=1\nworker_blocks=0\nread=1\nreader_blocks=1\n"
                   "worker_actions=log text=worker;event flags=0x4 type=0x10\nreader_actions=log text=reader\n");
    auto text = [](const DvrKitEvent* event) {
        return event != nullptr && event->data != nullptr ? std::string(static_cast<const char*>(event->data)) : "";
    };
    EXPECT_EQ(text(DvrKitNextEventFrom(kit.get(), kDvrKitLogLine, kDvrKitReaderThread, 5000)), "reader");
    EXPECT_EQ(text(DvrKitNextEventFrom(kit.get(), kDvrKitLogLine, kDvrKitWorkerThread, 5000)), "worker");
    const DvrKitEvent* status = DvrKitNextEventFrom(kit.get(), kDvrKitQueued, kDvrKitWorkerThread, 5000);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->flags, static_cast<uint32_t>(kEventFlagStatus));
    EXPECT_EQ(DvrKitNextEventFrom(kit.get(), kDvrKitLogLine, kDvrKitWorkerThread, 100), nullptr);
    EXPECT_EQ(text(DvrKitNextEventFrom(kit.get(), -1, kDvrKitReaderThread, 5000)), "reader");
    EXPECT_EQ(DvrKitNextEventFrom(kit.get(), kDvrKitLevelQuery, -1, 0), nullptr);
    EXPECT_EQ(DvrKitLevelQueryCount(kit.get()), 2u) << "one for each log line";
}

// A plugin linked into the test: Write keeps every buffer; what it does
// with them is set per case.
int releases;  // releases per kept buffer, at Close
std::vector<void*> kept;
EventFunc eventFunc;

int LinkedLoad(void* in, void* out)
{
    eventFunc = static_cast<_LoadParmsIn*>(in)->eventFunc;
    auto* reply = static_cast<_LoadParmsOut*>(out);
    reply->id = kPluginId;
    reply->subscriptionMasks[2] = DVR_QUEUED_SELECTOR(kEventTypeXml | kEventTypeBit24);
    reply->writeEnabled = 1;
    return 0;
}

int LinkedWrite(void* in, void* out)
{
    kept.push_back(static_cast<_WriteParmsIn*>(in)->data);
    static_cast<_WriteParmsOut*>(out)->keep = 1;
    return 0;
}

int LinkedClose(void*, void*)
{
    for (void* buffer : kept)
        for (int i = 0; i < releases; ++i)
            ReleaseBuffer(kPluginId, eventFunc, buffer);
    return 0;
}

TEST(KitBuffers, ChecksThatEveryKeptBufferIsReleasedOnce)
{
    struct Case {
        int releases;
        const char* report;  // for each buffer
    } cases[] = {
        {1, nullptr},
        {2, "plugin 00010000 released address 0x[0-9a-f]+, which it does not hold"},
        {0, "address 0x[0-9a-f]+ leaked by plugin 00010000"},
    };
    for (const Case& c : cases) {
        releases = c.releases;
        kept.clear();
        Kit kit(DvrKitCreate());
        DvrKitEntries entries = {};
        entries.Load = LinkedLoad;
        entries.Write = LinkedWrite;
        entries.Close = LinkedClose;
        ASSERT_EQ(DvrKitUseEntries(kit.get(), "linked.so", &entries), 0);
        ASSERT_EQ(DvrKitLoad(kit.get()), 0);
        ASSERT_EQ(DvrKitOpen(kit.get()), 0);
        ASSERT_EQ(DvrKitDeliverDocument(kit.get(), kCoreSourceId, kEventFlagStatus, "<a/>", nullptr), 0);
        ASSERT_EQ(DvrKitDeliverDocument(kit.get(), kCoreSourceId, kEventFlagStatus, "<b/>", nullptr), 0);
        EXPECT_EQ(DvrKitHeldCount(kit.get()), 2u);
        DvrKitClose(kit.get());
        DvrKitUnload(kit.get());
        std::vector<std::string> reports = Reports(kit.get());
        EXPECT_EQ(reports.size(), c.report ? 2u : 0u) << c.releases;
        for (const std::string& report : reports)
            EXPECT_TRUE(std::regex_match(report, std::regex(c.report ? c.report : ""))) << report;
        if (c.releases == 0 && reports.size() == 2) {
            char address[32];
            std::snprintf(address, sizeof address, "address %p ", kept[0]);
            EXPECT_NE(reports[0].find(address) + reports[1].find(address), 2 * std::string::npos) << address;
        }
    }
}

}  // namespace
}  // namespace dvrtest
