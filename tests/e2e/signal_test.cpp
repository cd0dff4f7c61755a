// Stop signals: the first one stops the core in order, later ones change
// nothing.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "core_process.h"

namespace dvrtest {
namespace {

const char kStarted[] = "successfully started core version 1.0.0.0";
const char kStopping[] = "stopping core version 1.0.0.0...";

TEST(StopSignal, EachStopSignalStopsInOrder)
{
    for (int signalNumber : {SIGINT, SIGTERM, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signalNumber));
        InstallTree tree;
        std::string plugin = tree.AddPlugin("watcher.so", "id=0x10000\n");
        CoreProcess core(tree);
        ASSERT_TRUE(core.WaitForOutput(kStarted));
        core.Signal(signalNumber);
        ASSERT_EQ(core.WaitExit(), 0);
        std::string output = core.PlainOutput();
        EXPECT_GT(output.find(kStopping), output.find(kStarted));
        PluginRecord record(plugin);
        EXPECT_EQ(record.LinesStartingWith("close ").size(), 1u);
        EXPECT_EQ(record.LinesStartingWith("unload ").size(), 1u);
    }
}

TEST(StopSignal, SecondSignalDuringTheStopHasNoEffect)
{
    InstallTree tree;
    std::string plugin = tree.AddPlugin("slowclose.so", "id=0x10000\non_close=sleep ms=1500\n");
    PluginRecord record(plugin);
    CoreProcess core(tree);
    ASSERT_TRUE(core.WaitForOutput(kStarted));
    core.Signal(SIGTERM);
    ASSERT_TRUE(record.WaitForLine("close "));
    // The plugin is still in its Close: these land in the stop sequence.
    ASSERT_TRUE(record.LinesStartingWith("unload ").empty());
    core.Signal(SIGTERM);
    core.Signal(SIGINT);
    core.Signal(SIGQUIT);
    ASSERT_EQ(core.WaitExit(), 0);
    EXPECT_EQ(record.LinesStartingWith("unload ").size(), 1u);
    EXPECT_EQ(core.CountOutput(kStopping), 1);
}

TEST(StopSignal, SignalWhileLoadingIsActedOnAfterTheStart)
{
    InstallTree tree;
    std::string plugin = tree.AddPlugin("slowload.so", "id=0x10000\non_load=sleep ms=1000\n");
    PluginRecord record(plugin);
    CoreProcess core(tree);
    ASSERT_TRUE(record.WaitForLine("load tid="));
    core.Signal(SIGINT);
    ASSERT_EQ(core.WaitExit(), 0);
    std::string output = core.PlainOutput();
    EXPECT_NE(output.find(kStarted), std::string::npos);
    EXPECT_GT(output.find(kStopping), output.find(kStarted));
    EXPECT_EQ(record.LinesStartingWith("open ").size(), 1u);
    EXPECT_EQ(record.LinesStartingWith("close ").size(), 1u);
}

}  // namespace
}  // namespace dvrtest
