// Loading: every candidate library is opened, its entry points resolved, its
// Load called and its report checked; accepted plugins join the list.
#include <dlfcn.h>
#include <unistd.h>

#include <boost/filesystem/path.hpp>

#include "log/core_log.h"
#include "faults/library_table.h"
#include "plugins/crash_quarantine.h"
#include "plugins/discovery.h"
#include "plugins/entry_thread.h"
#include "plugins/load_verdict.h"
#include "plugins/plugin_door.h"
#include "plugins/plugin_host.h"
#include "plugins/plugin_names.h"
#include "plugins/plugin_records.h"
#include "plugins/plugin_trust.h"
#include "plugins/reserved_ids.h"

namespace {

constexpr int64_t kNanosPerMilli = 1000000;

PluginEntry Resolve(void* handle, const char* name)
{
    return reinterpret_cast<PluginEntry>(dlsym(handle, name));
}

void ResolveEntryPoints(PLUGININFO& plugin)
{
    plugin.Load = Resolve(plugin.handle, "Load");
    plugin.Unload = Resolve(plugin.handle, "Unload");
    plugin.Open = Resolve(plugin.handle, "Open");
    plugin.Close = Resolve(plugin.handle, "Close");
    plugin.Read = Resolve(plugin.handle, "Read");
    plugin.Write = Resolve(plugin.handle, "Write");
    plugin.Seek = Resolve(plugin.handle, "Seek");
    plugin.IOCTL = Resolve(plugin.handle, "IOCTL");
}

// Rejected plugins are released without Unload: they never became plugins.
// The library's destructors run inside dlclose, under its name.
void Release(PLUGININFO& plugin)
{
    RunInPlugin(plugin.library, faults::EntryPoint::kDestructors, [&] { dlclose(plugin.handle); });
    faults::ForgetUnloaded();
    plugin.handle = nullptr;
}

// A library that others can change is refused like one that fails to open.
// By now the core runs as its parent's user, so the effective user is the
// one whose files it may trust.
bool TrustLibrary(std::map<std::string, std::string>& failedPlugins, PluginTrust& trust, const std::string& path, TrustVerdict& verdict)
{
    verdict = trust.Judge(path);
    if (!verdict.trusted) {
        const std::string filename = boost::filesystem::path(path).filename().string();
        CoreLog(kLogCritical, "%s", OpenFailureMessage(filename, verdict.reason).c_str());
        failedPlugins[filename] = verdict.reason;
    }
    return verdict.trusted;
}

// Opens the file judged, by the path judged (see `PluginTrust`).
bool OpenLibrary(std::map<std::string, std::string>& failedPlugins, const std::string& path, const TrustVerdict& verdict, PLUGININFO& plugin)
{
    plugin.filename = boost::filesystem::path(path).filename().string();
    // The library's constructors run inside dlopen, under the plugin's name.
    const uint16_t library = faults::ReservePlugin(plugin.filename);
    const MappedObjects before = CurrentlyMapped();
    plugin.handle =
        RunInPlugin(library, faults::EntryPoint::kConstructors, [&] { return dlopen(verdict.path.c_str(), RTLD_NOW); });
    if (plugin.handle == nullptr) {
        const char* reason = dlerror();
        std::string text = reason ? reason : "unknown error";
        CoreLog(kLogCritical, "%s", OpenFailureMessage(plugin.filename, text).c_str());
        failedPlugins[plugin.filename] = text;
        return false;
    }
    plugin.library = faults::RecordPlugin(plugin.handle, library);
    if (std::string unjudged = PluginTrust::CheckMapped(before, plugin.handle, verdict); !unjudged.empty()) {
        Release(plugin);
        CoreLog(kLogCritical, "%s", OpenFailureMessage(plugin.filename, unjudged).c_str());
        failedPlugins[plugin.filename] = unjudged;
        return false;
    }
    CoreLog(kLogDebug, "Core: Loaded plugin: %s", plugin.filename.c_str());
    return true;
}

}  // namespace

// Calls Load and judges its report; false when the plugin was rejected.
bool PluginHost::CallLoad(PLUGININFO& plugin, _LoadParmsOut& reply)
{
    _LoadParmsIn request = LoadRequest(given.core, given.eventFunction);
    int64_t start = given.now();
    const int result = CallEntry(plugin.Load, plugin.library, faults::EntryPoint::kLoad, request, reply);
    plugin.loadTimeMs = (given.now() - start) / kNanosPerMilli;

    LoadVerdict verdict = JudgeLoad(plugin.filename, result, reply, given.sourceNames.Has(reply.id));
    if (!verdict.accepted) {
        Release(plugin);
        CoreLog(verdict.level, "%s", verdict.message.c_str());
    }
    return verdict.accepted;
}

void PluginHost::Accept(PLUGININFO plugin, const _LoadParmsOut& reply)
{
    given.levels.ApplyDefaultLogLevel(DVR_SOURCE_INDEX(reply.id), reply.defaultLogLevel);
    given.sourceNames.Set(reply.id, DisplayName(plugin.filename));
    plugin.info = reply;
    if (reply.workerEnabled != 0)
        ProvideWorkerThread(plugin);
    // Workers of plugins accepted earlier may broadcast meanwhile, walking the list.
    std::unique_lock<std::shared_mutex> lock(pluginsLock);
    if (reply.id == kHeadOfListId)
        plugins.insert(plugins.begin(), std::move(plugin));
    else
        plugins.push_back(std::move(plugin));
}

void PluginHost::LoadCandidate(PluginTrust& trust, const std::string& path)
{
    PLUGININFO plugin;
    TrustVerdict verdict;
    if (!TrustLibrary(failedPlugins, trust, path, verdict) || !PassesQuarantine(failedPlugins, path) ||
        !OpenLibrary(failedPlugins, path, verdict, plugin))
        return;
    ResolveEntryPoints(plugin);
    if (plugin.Load == nullptr) {
        Release(plugin);
        CoreLog(kLogCritical, "%s", MissingLoadMessage(plugin.filename).c_str());
        return;
    }
    _LoadParmsOut reply = LoadReply();
    if (CallLoad(plugin, reply))
        Accept(std::move(plugin), reply);
}

bool PluginHost::Load(const std::string& exePath)
{
    PluginTrust trust(boost::filesystem::path(exePath).parent_path());
    for (const auto& path : FindPluginCandidates(exePath))
        LoadCandidate(trust, path.string());
    return !plugins.empty();
}

// A plugin that asks for a worker but exports no IOCTL gets none: there is
// nothing the thread could run.
void PluginHost::ProvideWorkerThread(PLUGININFO& plugin)
{
    if (plugin.IOCTL != nullptr)
        plugin.workerThread = StartEntryThread(plugin.IOCTL, faults::ThreadKind::kWorker, plugin.library,
                                               faults::EntryPoint::kWorkerIoctl, WorkerIoctlRequest, WorkerIoctlReply);
}
