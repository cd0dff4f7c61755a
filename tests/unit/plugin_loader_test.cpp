// The plugin host's loading alone, with a real test plugin library and the
// test's clock: what the record and the tables it is given end up with. A
// core stands by for the plugin's event function and as the log sink.
#include <gtest/gtest.h>

#include "core_process.h"
#include "plugins/plugin_host.h"
#include "recording_core.h"

namespace {

TEST(PluginLoader, RecordTakesLoadTimeFromTheCoresClockAndTheReport)
{
    dvrtest::InstallTree tree;
    tree.AddPlugin("Media-Server.so", "id=0x30000\nmask5=0x20\nworker=1\nworker_blocks=0\ndefault_level=25\n");
    dvrtest::RecordingCore core(tree.exe);
    int64_t clock = 0;
    SourceNames names;
    LogLevels levels;
    levels.SetLogLevel(3, 50);  // as core.xml would have set it
    PluginHost host({&core, CoreEventEntry, [&] { return clock += 2999999; },  // just under 3 ms per reading
                     names, levels});

    ASSERT_TRUE(host.Load(tree.exe));
    ASSERT_EQ(host.plugins.size(), 1u);
    const PLUGININFO& plugin = host.plugins[0];
    EXPECT_EQ(plugin.filename, "Media-Server.so");
    EXPECT_EQ(plugin.loadTimeMs, 2);
    EXPECT_EQ(plugin.id(), 0x30000u);
    EXPECT_EQ(plugin.closeOrderKey(), 0x20u);
    EXPECT_NE(plugin.Seek, nullptr);
    EXPECT_TRUE(plugin.workerThread.joinable());
    EXPECT_EQ(names.Name(0x30000), "media-server");
    EXPECT_TRUE(names.Has(0x30000));
    EXPECT_EQ(levels.LogLevelAt(3), 50);
    EXPECT_EQ(levels.DefaultLogLevelAt(3), 25);
    EXPECT_TRUE(host.failedPlugins.empty());

    host.Close();
    host.Unload();
    EXPECT_TRUE(host.plugins.empty());
}

}  // namespace
