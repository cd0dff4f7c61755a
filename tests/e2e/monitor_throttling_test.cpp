// Video throttling against the real machine's memory limit: a plugin
// allocates a block larger than any limit (untouched, so it costs no RAM)
// and the core's heap count goes over it.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core_process.h"
#include "monitor_support.h"

namespace dvrtest {
namespace {

constexpr bool k32Bit = sizeof(void*) == 4;

// A 64-bit core's limit is at most 3 GiB. A 32-bit process cannot hold
// that much, so the 32-bit core runs under a kernel personality that does
// not say "x86_64", which gives it a limit of at most 2 GiB; one malloc there
// stays below 2 GiB, so it takes two.
const char* const kAllocPastLimit = k32Bit ? "alloc mb=1100; alloc mb=1100" : "alloc mb=3584";
const char* const kFreeAll = k32Bit ? "free; free" : "free";
const size_t kBlocks = k32Bit ? 2 : 1;

// Allocates past the limit and checks that every block was granted.
void AllocatePastTheLimit(const std::string& plugin)
{
    SendPluginCommand(plugin, kAllocPastLimit);
    PluginRecord record(plugin);
    WaitUntil([&] { return record.LinesStartingWith("alloc ").size() >= kBlocks; });
    const auto lines = record.LinesStartingWith("alloc ");
    ASSERT_EQ(lines.size(), kBlocks);
    for (const std::string& line : lines)
        EXPECT_EQ(Field(line, "ok"), "1") << line;
}

CoreOptions MonitorOptions()
{
    CoreOptions options;
    if (k32Bit)
        options.wrapper = {"setarch", "i686"};
    return options;
}

#ifdef DVR_HAVE_TCMALLOC

TEST(MonitorThrottling, HeapPastTheLimitThrottlesStreamsUntilItIsFreed)
{
    InstallTree tree;
    std::string plugin = tree.AddPlugin("watcher.so", kStatusWatcherConfig);
    PluginRecord record(plugin);
    CoreProcess core(tree, MonitorOptions());
    ASSERT_TRUE(WaitForStart(core));

    // The first tick announces the initial state.
    ASSERT_TRUE(WaitForDocuments(record, 1));
    EXPECT_EQ(ThrottlingDocuments(record)[0], "0");
    EXPECT_EQ(StreamEvent(plugin, "before"), "0");

    ASSERT_NO_FATAL_FAILURE(AllocatePastTheLimit(plugin));
    ASSERT_TRUE(core.WaitForOutput(kLowMemory));
    // Several more low checks, one a second: announced only once.
    EXPECT_EQ(StreamEvent(plugin, "low", "sleep ms=2500; "), "5");
    ASSERT_TRUE(WaitForDocuments(record, 2));
    EXPECT_EQ(ThrottlingDocuments(record)[1], "1");

    SendPluginCommand(plugin, kFreeAll);
    const auto freed = std::chrono::steady_clock::now();
    // Admitted again from the next check on, about a second later.
    std::string after;
    for (int attempt = 0; attempt < 50 && after != "0"; ++attempt)
        after = StreamEvent(plugin, "after" + std::to_string(attempt), "sleep ms=100; ");
    EXPECT_EQ(after, "0");
    EXPECT_EQ(core.CountOutput(kMemoryOk), 0);

    // The announcement waits 60 s from the last low check, which came before
    // the free and at most a check interval before it.
    ASSERT_TRUE(core.WaitForOutput(kMemoryOk, 90s));
    const auto released = std::chrono::steady_clock::now() - freed;
    EXPECT_GE(released, 58s);
    EXPECT_LE(released, 75s);
    ASSERT_TRUE(WaitForDocuments(record, 3));
    EXPECT_EQ(ThrottlingDocuments(record), (std::vector<std::string>{"0", "1", "0"}));
    EXPECT_EQ(core.CountOutput(kLowMemory), 1);

    core.Signal(SIGTERM);
    EXPECT_EQ(core.WaitExit(), 0);
}

#endif

TEST(MonitorThrottling, ThrottlingOffInCoreXmlSendsNothingAndThrottlesNothing)
{
    InstallTree tree;
    tree.WriteWorkFile("core.xml", "<Zolt><Memory ID=\"-2147483648\" Throttling=\"0\"/></Zolt>");
    std::string plugin = tree.AddPlugin("watcher.so", kStatusWatcherConfig);
    PluginRecord record(plugin);
    CoreProcess core(tree, MonitorOptions());
    ASSERT_TRUE(WaitForStart(core));

    // With throttling on, the heap would be checked twice in these 2.5 s.
    ASSERT_NO_FATAL_FAILURE(AllocatePastTheLimit(plugin));
    EXPECT_EQ(StreamEvent(plugin, "during", "sleep ms=2500; "), "0");
    SendPluginCommand(plugin, kFreeAll);
    core.Signal(SIGTERM);
    ASSERT_EQ(core.WaitExit(), 0);

    // Every queued event is delivered before the core stops.
    EXPECT_TRUE(ThrottlingDocuments(record).empty());
    EXPECT_EQ(core.CountOutput(kLowMemory), 0);
}

}  // namespace
}  // namespace dvrtest
