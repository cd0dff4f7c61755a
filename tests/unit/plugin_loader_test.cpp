// LoadPlugins in-process, with a real test plugin library and a core whose
// clock the test moves: what the record and the core's tables end up with.
#include <gtest/gtest.h>

#include "core_process.h"
#include "recording_core.h"

namespace {

TEST(PluginLoader, RecordTakesLoadTimeFromTheCoresClockAndTheReport)
{
    dvrtest::InstallTree tree;
    tree.AddPlugin("Media-Server.so", "id=0x30000\nmask5=0x20\nworker=1\nworker_blocks=0\ndefault_level=25\n");
    dvrtest::RecordingCore core(tree.exe);
    core.SetClock(0, 2999999);  // just under 3 ms per reading
    core.SetLogLevel(3, 50);  // as core.xml would have set it

    ASSERT_TRUE(core.LoadPlugins());
    ASSERT_EQ(core.plugins.size(), 1u);
    const PLUGININFO& plugin = core.plugins[0];
    EXPECT_EQ(plugin.filename, "Media-Server.so");
    EXPECT_EQ(plugin.loadTimeMs, 2);
    EXPECT_EQ(plugin.id(), 0x30000u);
    EXPECT_EQ(plugin.closeOrderKey(), 0x20u);
    EXPECT_NE(plugin.Seek, nullptr);
    EXPECT_TRUE(plugin.workerThread.joinable());
    EXPECT_EQ(core.sourceNames.Name(0x30000), "media-server");
    EXPECT_TRUE(core.sourceNames.Has(0x30000));
    EXPECT_EQ(core.LogLevelAt(3), 50);
    EXPECT_EQ(core.DefaultLogLevelAt(3), 25);
    EXPECT_TRUE(core.failedPlugins.empty());

    core.ClosePlugins();
    core.UnloadPlugins();
    EXPECT_TRUE(core.plugins.empty());
}

}  // namespace
