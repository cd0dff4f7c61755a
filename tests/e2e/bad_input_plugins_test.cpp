// Plugins that never give back a thread the core waits for at the stop: a
// reader Read, a worker IOCTL or a broadcast Read that does not return
// after Close. The stop waits for them without a time limit, as it must
// before it may release their library (the operator's guide says so): every
// plugin is closed, none is unloaded, and the core is still running.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "core_process.h"
#include "event_support.h"
#include "monitor_support.h"

namespace dvrtest {
namespace {

// An hour: far longer than any test waits.
const char kNeverReturns[] = "sleep ms=3600000";

TEST(BadInputPlugins, ThreadThatNeverReturnsAfterCloseHoldsUpTheStop)
{
    const struct {
        const char* what;
        std::string config;
        bool broadcast;  // the hang starts with a broadcast to it
    } cases[] = {
        {"reader Read", std::string("id=0x20000\nread=1\nreader_actions=") + kNeverReturns + "\n", false},
        {"worker IOCTL", std::string("id=0x20000\nworker=1\nworker_blocks=0\nworker_actions=") + kNeverReturns + "\n",
         false},
        {"broadcast Read", std::string("id=0x20000\nread=1\nmask6=") + kBroadcastLogMask + "\non_broadcast=" +
                               kNeverReturns + "\n",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InstallTree tree;
        const std::string sender = tree.AddPlugin("a-sender.so", "id=0x10000\nworker=1\n");
        const std::string stuck = tree.AddPlugin("b-stuck.so", c.config);
        CoreProcess core(tree);
        ASSERT_TRUE(core.WaitForOutput(kStarted));
        if (c.broadcast) {
            SendPluginCommand(sender, BroadcastCommand(3, "hang"));
            ASSERT_TRUE(PluginRecord(stuck).WaitForLine("broadcast tid="));
        }
        core.Signal(SIGTERM);
        ASSERT_TRUE(PluginRecord(stuck).WaitForLine("close tid="));
        ASSERT_TRUE(PluginRecord(sender).WaitForLine("close tid="));
        // Both plugins are closed; the stop now waits for the stuck thread.
        EXPECT_EQ(core.WaitExit(2s), -1) << "the stop went on without the stuck thread";
        EXPECT_EQ(PluginRecord(stuck).Count("unload tid="), 0);
        EXPECT_TRUE(core.Running());
    }
}

}  // namespace
}  // namespace dvrtest
