// Opening, the reader threads, closing and unloading of the loaded plugins
// (see plugins/plugin_host.h for why the list itself never changes before
// the unload).
#include <dlfcn.h>

#include <numeric>

#include "faults/library_table.h"
#include "plugins/close_order.h"
#include "plugins/entry_thread.h"
#include "plugins/plugin_door.h"
#include "plugins/plugin_host.h"
#include "plugins/plugin_records.h"
#include "plugins/reserved_ids.h"

namespace {

constexpr int64_t kNanosPerMilli = 1000000;

void JoinThreads(PLUGININFO& plugin)
{
    if (plugin.readerThread.joinable())
        RunInPlugin(plugin.library, faults::EntryPoint::kJoinReader, [&] { plugin.readerThread.join(); });
    if (plugin.workerThread.joinable())
        RunInPlugin(plugin.library, faults::EntryPoint::kJoinWorker, [&] { plugin.workerThread.join(); });
}

// Close and Unload: a failure is only logged; the pass goes on.
template <typename Request, typename Reply>
void CallAndLogFailure(const PLUGININFO& plugin, PluginEntry entry, faults::EntryPoint point, Request request,
                       Reply reply, const char* failureFormat)
{
    if (entry == nullptr)
        return;
    CallAndReport(plugin, entry, point, request, reply, failureFormat);
}

void CallClose(const PLUGININFO& plugin)
{
    CallAndLogFailure(plugin, plugin.Close, faults::EntryPoint::kClose, CloseRequest(), CloseReply(), "plugin %s close returned %d error %d");
}

void CallUnload(const PLUGININFO& plugin)
{
    CallAndLogFailure(plugin, plugin.Unload, faults::EntryPoint::kUnload, UnloadRequest(), UnloadReply(), "plugin %s unload returned %d error %d");
}

void ReleaseLibrary(PLUGININFO& plugin)
{
    if (plugin.handle != nullptr && plugin.id() != kResidentPluginId) {
        RunInPlugin(plugin.library, faults::EntryPoint::kStopDestructors, [&] { dlclose(plugin.handle); });
        faults::ForgetUnloaded();
    }
}

}  // namespace

void PluginHost::Open()
{
    for (auto& plugin : plugins) {
        if (plugin.Open == nullptr)
            continue;
        _OpenParmsIn request = OpenRequest();
        _OpenParmsOut reply = OpenReply();
        int64_t start = given.now();
        const int result = CallEntry(plugin.Open, plugin.library, faults::EntryPoint::kOpen, request, reply);
        plugin.openTimeMs = (given.now() - start) / kNanosPerMilli;
        plugin.openCode = result;
    }
}

void PluginHost::StartReaders()
{
    for (auto& plugin : plugins) {
        if (plugin.readEnabled())
            StartAsyncReader(plugin);
    }
}

void PluginHost::StartAsyncReader(PLUGININFO& plugin)
{
    if (plugin.Read != nullptr)
        plugin.readerThread = StartEntryThread(plugin.Read, faults::ThreadKind::kReader, plugin.library,
                                               faults::EntryPoint::kRead, ReaderReadRequest, ReaderReadReply);
}

void PluginHost::Close()
{
    if (plugins.empty())
        return;
    std::vector<uint32_t> keys;
    for (const auto& plugin : plugins)
        keys.push_back(plugin.closeOrderKey());
    closeOrder = DescendingKeyOrder(keys);
    for (size_t index : closeOrder)
        CallClose(plugins[index]);
}

// Every thread of a plugin has ended before its Unload and the release of
// its library, so no thread is left running inside unloaded code.
void PluginHost::Unload()
{
    if (closeOrder.size() != plugins.size()) {  // never closed: list order
        closeOrder.resize(plugins.size());
        std::iota(closeOrder.begin(), closeOrder.end(), 0);
    }
    for (size_t index : closeOrder) {
        PLUGININFO& plugin = plugins[index];
        JoinThreads(plugin);
        CallUnload(plugin);
        ReleaseLibrary(plugin);
    }
    // The resident plugin's library stays loaded, and a thread of its own
    // may still broadcast and walk the list.
    std::unique_lock<std::shared_mutex> lock(pluginsLock);
    plugins.clear();
    closeOrder.clear();
}
