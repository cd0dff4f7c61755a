// A level change saves core.xml on a writer thread of its own: with a flush
// that takes seconds (a disk busy with video, slowed here on demand), the
// I/O thread still relays packets both ways and no false clock jump is
// reported; of several changes the file keeps the last, also when the core
// is stopped during the save.
#include <signal.h>

#include <cstdlib>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "core_process.h"
#include "event_support.h"
#include "monitor_support.h"

namespace dvrtest {
namespace {

std::string LevelDocument(int level)
{
    return "<Zolt%20Delta=\"1\"><Modules><Module><Plugin%20ID=\"196608\"%20LogLevel=\"" + std::to_string(level) +
           "\"/></Module></Modules></Zolt>";
}

CoreOptions SlowFlushOptions()
{
    CoreOptions options;
    options.withParent = true;
    // The shim comes before the sanitizer's runtime in the preload order.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env = {std::string("LD_PRELOAD=") + DVR_SLOW_FSYNC, "DVR_SLOW_FSYNC_MS=2000",
                   std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"};
    return options;
}

TEST(BackgroundSave, PacketsFlowDuringASlowSaveAndTheLastLevelIsKept)
{
    InstallTree tree;
    const std::string plugin = tree.AddPlugin("p.so", "id=0x30000\nworker=1\ntext_limit=5000\non_ipc=parent len=4 fill=r\n");
    CoreProcess core(tree, SlowFlushOptions());
    ASSERT_TRUE(core.WaitForOutput(kStarted, 30s)) << core.PlainOutput();  // the start's own save is slow too
    const PluginRecord record(plugin);

    SendPluginCommand(plugin, "doc xml=" + LevelDocument(50));
    ASSERT_TRUE(WaitUntil([&] { return tree.WorkFileExists("core.xml.pending"); })) << "the save never began";
    ASSERT_TRUE(core.SendPacket(100, "x", 0x300000));
    std::string reply;
    ASSERT_TRUE(core.ReceivePacket(reply));
    EXPECT_EQ(reply, "rrrr");
    EXPECT_TRUE(tree.WorkFileExists("core.xml.pending")) << "the reply waited for the save";

    // Two more changes while the first is flushed: the second waits, and the
    // third takes its place.
    SendPluginCommand(plugin, "doc xml=" + LevelDocument(75) + ";doc xml=" + LevelDocument(100));
    ASSERT_TRUE(WaitUntil([&] { return !LinesWith(record, "ioctl ", "LogLevel=\"100\"").empty(); }));
    core.Signal(SIGTERM);
    EXPECT_EQ(core.WaitExit(), 0) << core.PlainOutput();
    EXPECT_TRUE(std::regex_search(tree.ReadWorkFile("core.xml"), std::regex("ID=\"196608\"[^/]* LogLevel=\"100\"")))
        << tree.ReadWorkFile("core.xml");
    EXPECT_EQ(core.PlainOutput().find("system time changed"), std::string::npos) << core.PlainOutput();
}

}  // namespace
}  // namespace dvrtest
