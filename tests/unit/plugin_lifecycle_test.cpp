// Open, close and unload passes of the plugin host alone over hand-made
// plugin records, on the test's clock; a core stands by as the log sink.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "plugins/buffer_holders.h"
#include "plugins/close_order.h"
#include "plugins/plugin_host.h"
#include "recording_core.h"

namespace {

// Guards calls and closed, which are touched by the test's thread and by the plugin's reader and
// worker threads. They are globals because the entry points below are plain functions and have no
// fixture to reach.
std::mutex callsMutex;
std::condition_variable closedCondition;
std::vector<std::string> calls;
bool closed = false;

// Takes the lock itself, so a caller must not hold callsMutex: a std::mutex cannot be locked twice
// by one thread.
void Record(const std::string& call)
{
    std::lock_guard<std::mutex> lock(callsMutex);
    calls.push_back(call);
}

// The number is part of the function's type arguments, which gives each plugin an entry point of
// its own that can be told apart in calls. It is written in decimal, so Close<0x20> records "close
// 32".
template <int N>
int Close(void*, void*)
{
    Record("close " + std::to_string(N));
    std::lock_guard<std::mutex> lock(callsMutex);
    // Set under the lock, so a thread about to wait cannot miss it, and left set until the next
    // SetUp.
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
        // The inner block gives the mutex back before Record takes it again. The condition lets a
        // thread that arrives after the close pass straight through.
        std::unique_lock<std::mutex> lock(callsMutex);
        closedCondition.wait(lock, [] { return closed; });
    }
    Record("thread-end " + std::to_string(N));
    return 0;
}

int Open3(void*, void*) { return 3; }
// Reports its failure only in the record and returns 0, whereas FailingUnload below reports it
// both ways.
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
        // The globals outlive a test, so what the previous one recorded has to go.
        calls.clear();
        closed = false;
    }
    // Clears up plugins left by a test that did not unload them or stopped early; on an empty list
    // the pass does nothing.
    void TearDown() override { host.Unload(); }

    PLUGININFO& Add(uint32_t id, uint32_t closeKey, const std::string& name)
    {
        PLUGININFO plugin;
        plugin.info.id = id;
        plugin.info.subscriptionMasks[kCloseOrderMaskIndex] = closeKey;
        plugin.filename = name;
        // Tests use the returned reference before the next Add and go through host.plugins after
        // adding several.
        host.plugins.push_back(std::move(plugin));
        return host.plugins.back();
    }
    std::vector<uint32_t> ListIds()
    {
        std::vector<uint32_t> ids;
        for (const auto& plugin : host.plugins)
            ids.push_back(plugin.id());
        return ids;
    }

    // Declared before host because members are destroyed in reverse order: the log sink, the clock
    // and the two tables must outlive the host that uses them.
    dvrtest::RecordingCore core;  // the sink of the passes' lines
    int64_t clock = 0;            // nanoseconds, just under 2 ms on at each reading
    SourceNames names;
    LogLevels levels;
    PluginHost host{{nullptr, nullptr, [this] { return clock += 1999999; }, names, levels}};
};

TEST_F(PluginPasses, CloseAndUnloadInDescendingKeyOrderListUntouched)
{
    // The keys rise along the list (0, 7, 0x20), so the expected calls run exactly against list
    // order.
    Add(0x10000, 0, "a.so").Close = Close<0>;
    Add(0x20000, 7, "b.so").Close = Close<7>;
    Add(0x30000, 0x20, "c.so").Close = Close<0x20>;
    host.plugins[0].Unload = Unload<0>;
    host.plugins[1].Unload = Unload<7>;
    host.plugins[2].Unload = Unload<0x20>;

    host.Close();
    // The pass has to work from a separate order, not by sorting the list itself.
    EXPECT_EQ(ListIds(), (std::vector<uint32_t>{0x10000, 0x20000, 0x30000}));
    host.Unload();
    EXPECT_EQ(calls, (std::vector<std::string>{"close 32", "close 7", "close 0", "unload 32", "unload 7", "unload 0"}));
    EXPECT_TRUE(host.plugins.empty());
}

TEST_F(PluginPasses, ThreadsEndBeforeUnload)
{
    PLUGININFO& plugin = Add(0x10000, 0, "a.so");
    plugin.Close = Close<1>;
    plugin.Unload = Unload<1>;
    // Both threads block until Close<1> has run, so they are still busy when the close pass
    // begins.
    plugin.Read = BlockUntilClosed<1>;
    plugin.IOCTL = BlockUntilClosed<2>;
    plugin.info.readEnabled = 1;
    plugin.info.workerEnabled = 1;
    host.ProvideWorkerThread(plugin);
    host.StartReaders();
    ASSERT_TRUE(plugin.readerThread.joinable());
    ASSERT_TRUE(plugin.workerThread.joinable());

    host.Close();
    host.Unload();
    // The two thread-end lines may come in either order, so only the count, the first call and the
    // last one are fixed.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0], "close 1");
    EXPECT_EQ(calls[3], "unload 1");
}

TEST_F(PluginPasses, MissingEntryPointsAreSkipped)
{
    PLUGININFO& plugin = Add(0x10000, 0, "bare.so");
    // The flags ask for both threads, but without Read and IOCTL there is nothing for them to run,
    // so none may start.
    plugin.info.readEnabled = 1;
    plugin.info.workerEnabled = 1;
    host.ProvideWorkerThread(plugin);
    host.Open();
    host.StartReaders();
    EXPECT_FALSE(plugin.workerThread.joinable());
    EXPECT_FALSE(plugin.readerThread.joinable());
    EXPECT_EQ(plugin.openCode, 0);
    host.Close();
    host.Unload();
    EXPECT_TRUE(host.plugins.empty());
}

TEST_F(PluginPasses, OpenRecordsCodeAndWholeMilliseconds)
{
    Add(0x10000, 0, "a.so").Open = Open3;
    host.Open();
    EXPECT_EQ(host.plugins[0].openCode, 3);
    EXPECT_EQ(host.plugins[0].openTimeMs, 1);  // 1.999999 ms truncated
}

TEST_F(PluginPasses, CloseAndUnloadFailuresAreLoggedAtDebug)
{
    PLUGININFO& plugin = Add(0x10000, 0, "bad.so");
    plugin.Close = FailingClose;
    plugin.Unload = FailingUnload;
    host.Close();
    host.Unload();
    // The leading 0 is the line's level. The first line shows that a non-zero error is enough to
    // be logged, even with a return code of 0.
    EXPECT_EQ(core.LevelsAndTexts(), (std::vector<std::string>{"0 plugin bad.so close returned 0 error 9",
                                                    "0 plugin bad.so unload returned -2 error 4"}));
}

TEST_F(PluginPasses, EmptyListPassesDoNothing)
{
    host.Open();
    host.StartReaders();
    host.Close();
    host.Unload();
    EXPECT_TRUE(core.LevelsAndTexts().empty());
}

TEST_F(PluginPasses, LeakReportByAddressThenInsertion)
{
    char buffers[2];
    BufferHolders holders;
    // The higher address goes in first, so the report's order must come from the addresses.
    // 0x10000 lets go before the report and must not be named.
    holders.Add(&buffers[1], 0x30000);
    holders.Add(&buffers[0], 0x10000);
    holders.Add(&buffers[0], 0x20000);
    EXPECT_FALSE(holders.Remove(&buffers[0], 0x10000));
    LogLeakedBuffers(holders);
    char first[64], second[64];
    std::snprintf(first, sizeof first, "0 address %p leaked by plugin 00020000", static_cast<void*>(&buffers[0]));
    std::snprintf(second, sizeof second, "0 address %p leaked by plugin 00030000", static_cast<void*>(&buffers[1]));
    EXPECT_EQ(core.LevelsAndTexts(), (std::vector<std::string>{first, second}));
    // Clearing the sink makes the second report visible by itself; it is empty because the first
    // one took the entries out of the registry.
    core.ClearLines();
    LogLeakedBuffers(holders);
    EXPECT_TRUE(core.LevelsAndTexts().empty());
}

}  // namespace
