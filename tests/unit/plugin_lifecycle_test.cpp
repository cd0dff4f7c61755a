// Open, close and unload passes over hand-made plugin records, with a core
// whose clock and log sink the test controls.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "plugins/close_order.h"
#include "recording_core.h"

namespace {

std::mutex callsMutex;
std::condition_variable closedCondition;
std::vector<std::string> calls;
bool closed = false;

void Record(const std::string& call)
{
    std::lock_guard<std::mutex> lock(callsMutex);
    calls.push_back(call);
}

template <int N>
int Close(void*, void*)
{
    Record("close " + std::to_string(N));
    std::lock_guard<std::mutex> lock(callsMutex);
    closed = true;
    closedCondition.notify_all();
    return 0;
}

template <int N>
int Unload(void*, void*)
{
    Record("unload " + std::to_string(N));
    return 0;
}

// Blocks until some plugin was closed, like a reader or worker that serves
// the plugin's whole life.
template <int N>
int BlockUntilClosed(void*, void*)
{
    {
        std::unique_lock<std::mutex> lock(callsMutex);
        closedCondition.wait(lock, [] { return closed; });
    }
    Record("thread-end " + std::to_string(N));
    return 0;
}

int Open3(void*, void*) { return 3; }
int FailingClose(void*, void* out)
{
    static_cast<_CloseParmsOut*>(out)->error = 9;
    return 0;
}
int FailingUnload(void*, void* out)
{
    static_cast<_UnloadParmsOut*>(out)->error = 4;
    return -2;
}

class PluginPasses : public ::testing::Test {
protected:
    void SetUp() override
    {
        core.SetClock(0, 1999999);  // just under 2 ms per reading
        calls.clear();
        closed = false;
    }
    void TearDown() override { core.UnloadPlugins(); }

    PLUGININFO& Add(uint32_t id, uint32_t closeKey, const std::string& name)
    {
        PLUGININFO plugin;
        plugin.info.id = id;
        plugin.info.subscriptionMasks[kCloseOrderMaskIndex] = closeKey;
        plugin.filename = name;
        core.plugins.push_back(std::move(plugin));
        return core.plugins.back();
    }
    std::vector<uint32_t> ListIds()
    {
        std::vector<uint32_t> ids;
        for (const auto& plugin : core.plugins)
            ids.push_back(plugin.id());
        return ids;
    }

    dvrtest::RecordingCore core;
};

TEST_F(PluginPasses, CloseAndUnloadInDescendingKeyOrderListUntouched)
{
    Add(0x10000, 0, "a.so").Close = Close<0>;
    Add(0x20000, 7, "b.so").Close = Close<7>;
    Add(0x30000, 0x20, "c.so").Close = Close<0x20>;
    core.plugins[0].Unload = Unload<0>;
    core.plugins[1].Unload = Unload<7>;
    core.plugins[2].Unload = Unload<0x20>;

    core.ClosePlugins();
    EXPECT_EQ(ListIds(), (std::vector<uint32_t>{0x10000, 0x20000, 0x30000}));
    core.UnloadPlugins();
    EXPECT_EQ(calls, (std::vector<std::string>{"close 32", "close 7", "close 0", "unload 32", "unload 7", "unload 0"}));
    EXPECT_TRUE(core.plugins.empty());
}

TEST_F(PluginPasses, ThreadsEndBeforeUnload)
{
    PLUGININFO& plugin = Add(0x10000, 0, "a.so");
    plugin.Close = Close<1>;
    plugin.Unload = Unload<1>;
    plugin.Read = BlockUntilClosed<1>;
    plugin.IOCTL = BlockUntilClosed<2>;
    plugin.info.readEnabled = 1;
    plugin.info.workerEnabled = 1;
    core.ProvideWorkerThread(plugin);
    core.StartReaders();
    ASSERT_TRUE(plugin.readerThread.joinable());
    ASSERT_TRUE(plugin.workerThread.joinable());

    core.ClosePlugins();
    core.UnloadPlugins();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0], "close 1");
    EXPECT_EQ(calls[3], "unload 1");
}

TEST_F(PluginPasses, MissingEntryPointsAreSkipped)
{
    PLUGININFO& plugin = Add(0x10000, 0, "bare.so");
    plugin.info.readEnabled = 1;
    plugin.info.workerEnabled = 1;
    core.ProvideWorkerThread(plugin);
    core.OpenPlugins();
    core.StartReaders();
    EXPECT_FALSE(plugin.workerThread.joinable());
    EXPECT_FALSE(plugin.readerThread.joinable());
    EXPECT_EQ(plugin.openCode, 0);
    core.ClosePlugins();
    core.UnloadPlugins();
    EXPECT_TRUE(core.plugins.empty());
}

TEST_F(PluginPasses, OpenRecordsCodeAndWholeMilliseconds)
{
    Add(0x10000, 0, "a.so").Open = Open3;
    core.OpenPlugins();
    EXPECT_EQ(core.plugins[0].openCode, 3);
    EXPECT_EQ(core.plugins[0].openTimeMs, 1);  // 1.999999 ms truncated
}

TEST_F(PluginPasses, CloseAndUnloadFailuresAreLoggedAtDebug)
{
    PLUGININFO& plugin = Add(0x10000, 0, "bad.so");
    plugin.Close = FailingClose;
    plugin.Unload = FailingUnload;
    core.ClosePlugins();
    core.UnloadPlugins();
    EXPECT_EQ(core.LevelsAndTexts(), (std::vector<std::string>{"0 plugin bad.so close returned 0 error 9",
                                                    "0 plugin bad.so unload returned -2 error 4"}));
}

TEST_F(PluginPasses, EmptyListPassesDoNothing)
{
    core.OpenPlugins();
    core.StartReaders();
    core.ClosePlugins();
    core.UnloadPlugins();
    EXPECT_TRUE(core.LevelsAndTexts().empty());
}

TEST_F(PluginPasses, LeakReportByAddressThenInsertion)
{
    char buffers[2];
    core.AddBufferHolder(&buffers[1], 0x30000);
    core.AddBufferHolder(&buffers[0], 0x10000);
    core.AddBufferHolder(&buffers[0], 0x20000);
    EXPECT_FALSE(core.RemoveBufferHolder(&buffers[0], 0x10000));
    core.ReportLeakedBuffers();
    char first[64], second[64];
    std::snprintf(first, sizeof first, "0 address %p leaked by plugin 00020000", static_cast<void*>(&buffers[0]));
    std::snprintf(second, sizeof second, "0 address %p leaked by plugin 00030000", static_cast<void*>(&buffers[1]));
    EXPECT_EQ(core.LevelsAndTexts(), (std::vector<std::string>{first, second}));
    core.ClearLines();
    core.ReportLeakedBuffers();
    EXPECT_TRUE(core.LevelsAndTexts().empty());
}

}  // namespace
