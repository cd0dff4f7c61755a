// The plugins' life in the kit, as the core's loader and lifecycle passes
// lead it: open and resolve, Load judged by the loader's verdict in list
// order, Open and the reader thread, Close in the close order, then the
// threads' end, Unload, the release of the library and the leak report.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

#include "faults/library_table.h"
#include "plugins/close_order.h"
#include "plugins/entry_thread.h"
#include "plugins/load_verdict.h"
#include "plugins/plugin_door.h"
#include "plugins/plugin_records.h"
#include "plugins/reserved_ids.h"
#include "testkit/kit.h"

namespace {

// On the core's clock, which the test may drive.
int64_t Milliseconds(DvrKit& kit, int64_t since) { return (DvrKitNow(&kit) - since) / 1000000; }

// "/opt/x/a.so" gives "a.so", a path without a slash comes back whole, and one that ends in a
// slash gives an empty name.
std::string LastPathComponent(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name the library does not export gives null, which is how the later steps know that an entry
// is missing.
PluginEntry Resolve(void* handle, const char* name) { return reinterpret_cast<PluginEntry>(dlsym(handle, name)); }

// May be called repeatedly for one plugin: the handle is cleared at the end, and a plugin added by
// its entries alone has none. The id counts only once Load was accepted; the resident plugin's
// library then stays mapped and only the handle is dropped.
void ReleaseLibrary(KitPlugin& hosted)
{
    PLUGININFO& plugin = hosted.plugin;
    if (plugin.handle != nullptr && !(hosted.loaded && plugin.id() == kResidentPluginId)) {
        dlclose(plugin.handle);
        faults::ForgetUnloaded();  // the library and what it brought in
    }
    plugin.handle = nullptr;
}

// DvrKitMessage shows the latest refusal only, while each one also goes to the kit's reports.
void Refuse(DvrKit& kit, const std::string& message)
{
    kit.message = message;
    kit.Report(message);
}

// Close and Unload: a failure is reported in the core's words.
template <typename Request, typename Reply>
int CallAndReport(DvrKit& kit, const PLUGININFO& plugin, PluginEntry entry, faults::EntryPoint point, Request request,
                  Reply reply, const char* failureFormat)
{
    // A plugin without this entry counts as a success, so Combine sees 0 and not
    // DVR_KIT_NOT_DELIVERED.
    if (entry == nullptr)
        return 0;
    return CallAndReport(plugin, entry, point, request, reply, failureFormat, KitReporter{kit});
}

// The wait is a step of the stop, which the watchdog names.
void JoinThread(const PLUGININFO& plugin, std::thread& thread, faults::EntryPoint step)
{
    // A thread that was never started, or is already joined, is not joinable and is passed over.
    // The wait has no limit of its own.
    RunInPlugin(plugin.library, step, [&] {
        if (thread.joinable())
            thread.join();
    });
}

// The plugin is added to the list only when it has a Load.
int AddPlugin(DvrKit& kit, const std::string& filename, void* handle, const DvrKitEntries& entries)
{
    // On -1 the handle still belongs to the caller, who must close it; on 0 it belongs to the list
    // entry and ReleaseLibrary closes it.
    if (entries.Load == nullptr) {
        Refuse(kit, MissingLoadMessage(filename));
        return -1;
    }
    kit.plugins.emplace_back();
    PLUGININFO& plugin = kit.plugins.back().plugin;
    plugin.filename = filename;
    plugin.handle = handle;
    plugin.Load = entries.Load;
    plugin.Unload = entries.Unload;
    plugin.Open = entries.Open;
    plugin.Close = entries.Close;
    plugin.Read = entries.Read;
    plugin.Write = entries.Write;
    plugin.Seek = entries.Seek;
    plugin.IOCTL = entries.IOCTL;
    // Comes after the fields are filled in: the library is recorded by handle and filename, or,
    // without a handle, found from the address of Load.
    RecordHostedLibrary(plugin);
    return 0;
}

// `known`: the sources before this plugin, the core's first.
bool LoadOne(DvrKit& kit, KitPlugin& hosted, std::set<uint32_t>& known)
{
    PLUGININFO& plugin = hosted.plugin;
    _LoadParmsIn request = LoadRequest(&kit, KitEventFunction);
    hosted.loadReply = LoadReply();
    const int64_t start = DvrKitNow(&kit);
    const int result = CallEntry(plugin.Load, plugin.library, faults::EntryPoint::kLoad, request, hosted.loadReply);
    plugin.loadTimeMs = Milliseconds(kit, start);

    const _LoadParmsOut& reply = hosted.loadReply;
    // The verdict is told whether the id is already taken. Ids enter `known` only on acceptance,
    // so a refused plugin does not block its id for a later one.
    LoadVerdict verdict = JudgeLoad(plugin.filename, result, reply, known.count(reply.id) != 0);
    if (!verdict.accepted) {
        // `loaded` is still false here, so the library is closed even if the reply carried the
        // resident plugin's id.
        ReleaseLibrary(hosted);
        Refuse(kit, verdict.message);
        return false;
    }
    known.insert(reply.id);
    RecordDefaultLogLevel(kit.levels, kit.defaults, DVR_SOURCE_INDEX(reply.id), reply.defaultLogLevel);
    plugin.info = reply;
    hosted.loaded = true;
    // A plugin that asks for a worker but exports no IOCTL gets none.
    if (reply.workerEnabled != 0 && plugin.IOCTL != nullptr) {
        std::lock_guard<std::mutex> lock(kit.mutex);  // its first event waits for its role
        plugin.workerThread = StartEntryThread(plugin.IOCTL, faults::ThreadKind::kWorker, plugin.library,
                                               faults::EntryPoint::kWorkerIoctl, WorkerIoctlRequest, WorkerIoctlReply);
        hosted.workerId = plugin.workerThread.get_id();
    }
    return true;
}

// The plugin is marked before the call, so a failed Open is not tried again by a second
// DvrKitOpen. Without an Open entry the result is 0.
int OpenOne(DvrKit& kit, KitPlugin& hosted)
{
    PLUGININFO& plugin = hosted.plugin;
    hosted.opened = true;
    int result = 0;
    if (plugin.Open != nullptr) {
        _OpenParmsIn request = OpenRequest();
        _OpenParmsOut reply = OpenReply();
        const int64_t start = DvrKitNow(&kit);
        result = CallEntry(plugin.Open, plugin.library, faults::EntryPoint::kOpen, request, reply);
        plugin.openTimeMs = Milliseconds(kit, start);
        plugin.openCode = result;
    }
    // Does not look at Open's result: a plugin whose Open failed still gets its reader.
    if (plugin.readEnabled()) {
        // Receive takes this mutex too, so the reader's first event waits until readerId is
        // stored; otherwise ThreadKind could not recognise the thread.
        std::lock_guard<std::mutex> lock(kit.mutex);
        plugin.readerThread = StartEntryThread(plugin.Read, faults::ThreadKind::kReader, plugin.library,
                                               faults::EntryPoint::kRead, ReaderReadRequest, ReaderReadReply);
        hosted.readerId = plugin.readerThread.get_id();
    }
    return result;
}

// Both threads must have ended before Unload runs and the library is unmapped, since they execute
// the plugin's code.
int UnloadOne(DvrKit& kit, KitPlugin& hosted)
{
    PLUGININFO& plugin = hosted.plugin;
    hosted.unloaded = true;
    JoinThread(plugin, plugin.readerThread, faults::EntryPoint::kJoinReader);
    JoinThread(plugin, plugin.workerThread, faults::EntryPoint::kJoinWorker);
    int result = CallAndReport(kit, plugin, plugin.Unload, faults::EntryPoint::kUnload, UnloadRequest(), UnloadReply(),
                               "plugin %s unload returned %d error %d");
    ReleaseLibrary(hosted);
    return result;
}

// The loaded plugins in the core's close order: larger keys first.
std::vector<KitPlugin*> InCloseOrder(DvrKit& kit)
{
    // The two lists grow in step, so an index into the keys also names the plugin: keys 10, 30, 20
    // give the indexes 1, 2, 0. Plugins that were refused or not yet loaded are left out and so
    // get neither Close nor Unload.
    std::vector<KitPlugin*> loaded;
    std::vector<uint32_t> keys;
    for (KitPlugin& hosted : kit.plugins)
        if (hosted.loaded) {
            loaded.push_back(&hosted);
            keys.push_back(hosted.plugin.closeOrderKey());
        }
    std::vector<KitPlugin*> ordered;
    for (size_t index : DescendingKeyOrder(keys))
        ordered.push_back(loaded[index]);
    return ordered;
}

}  // namespace

// Keeps the first failure: starting from DVR_KIT_NOT_DELIVERED, the results 0, 3, 5 leave 0, then
// 3, then still 3. The start value survives only if no plugin was called.
void Combine(int& combined, int result)
{
    if (combined == 0 || combined == DVR_KIT_NOT_DELIVERED)
        combined = result;
}

namespace {

}  // namespace

extern "C" {

DvrKit* DvrKitCreate(void)
{
    auto* kit = new DvrKit;
    DvrKit* none = nullptr;
    // The exchange succeeds only while no kit is set, so of two concurrent calls one gets the kit
    // and the other null.
    if (!theKit.compare_exchange_strong(none, kit)) {
        delete kit;
        std::fprintf(stderr, "dvrkit: another kit is still alive; destroy it first (DvrKitReset)\n");
        return nullptr;
    }
    StartFaultReports(*kit);
    return kit;
}

// Usable at any stage, since Close and Unload pass over plugins they have already handled.
void DvrKitDestroy(DvrKit* kit)
{
    if (kit == nullptr)
        return;
    DvrKitClose(kit);
    DvrKitUnload(kit);
    // DvrKitClose returns before its own wait when nothing was left to close, so the wait is made
    // here as well.
    DvrKitWaitBroadcasts(kit);
    // Still holding a handle here are mainly plugins that were opened but never loaded, which
    // DvrKitUnload does not visit.
    for (KitPlugin& hosted : kit->plugins)
        ReleaseLibrary(hosted);
    for (void* buffer : kit->leaked)
        std::free(buffer);
    // The watchdog's callback holds a pointer to the kit, so it has to stop before the kit is
    // deleted.
    EndFaultReports(*kit);
    // From here on KitEventFunction finds no kit and refuses events, and another kit can be
    // created.
    theKit.store(nullptr);
    delete kit;
}

void DvrKitReset(void) { DvrKitDestroy(theKit.load()); }

int DvrKitOpenLibrary(DvrKit* kit, const char* path)
{
    if (kit->loadCalled)
        return -1;
    const std::string filename = LastPathComponent(path);
    // RTLD_NOW binds every function at once, so an unresolved one fails here with a message and
    // not later in the middle of a call.
    void* handle = dlopen(path, RTLD_NOW);
    if (handle == nullptr) {
        const char* reason = dlerror();
        Refuse(*kit, OpenFailureMessage(filename, reason ? reason : "unknown error"));
        return -1;
    }
    DvrKitEntries entries = {};
    entries.Load = Resolve(handle, "Load");
    entries.Unload = Resolve(handle, "Unload");
    entries.Open = Resolve(handle, "Open");
    entries.Close = Resolve(handle, "Close");
    entries.Read = Resolve(handle, "Read");
    entries.Write = Resolve(handle, "Write");
    entries.Seek = Resolve(handle, "Seek");
    entries.IOCTL = Resolve(handle, "IOCTL");
    if (AddPlugin(*kit, filename, handle, entries) != 0) {
        dlclose(handle);
        return -1;
    }
    return 0;
}

int DvrKitUseEntries(DvrKit* kit, const char* filename, const DvrKitEntries* entries)
{
    if (kit->loadCalled)
        return -1;
    return AddPlugin(*kit, filename, nullptr, *entries);
}

// Runs once per kit, and no plugin can be added afterwards. A call on an empty list fails without
// using up that one run. A refused plugin makes the result -1, but those after it are still
// loaded.
int DvrKitLoad(DvrKit* kit)
{
    if (kit->plugins.empty() || kit->loadCalled)
        return -1;
    kit->loadCalled = true;
    std::set<uint32_t> known = {kCoreSourceId};
    int result = 0;
    for (KitPlugin& hosted : kit->plugins)
        if (!LoadOne(*kit, hosted, known))
            result = -1;
    return result;
}

size_t DvrKitPluginCount(const DvrKit* kit) { return kit->plugins.size(); }

const _LoadParmsOut* DvrKitLoadReplyAt(const DvrKit* kit, size_t index)
{
    return kit->loadCalled && index < kit->plugins.size() ? &kit->plugins[index].loadReply : nullptr;
}

const _LoadParmsOut* DvrKitLoadReply(const DvrKit* kit) { return DvrKitLoadReplyAt(kit, 0); }

// The pointer holds only until the next refusal changes the message or the kit is destroyed.
const char* DvrKitMessage(const DvrKit* kit) { return kit->message.c_str(); }

int DvrKitOpen(DvrKit* kit)
{
    int result = DVR_KIT_NOT_DELIVERED;
    for (KitPlugin& hosted : kit->plugins) {
        if (!hosted.loaded || hosted.opened)
            continue;
        Combine(result, OpenOne(*kit, hosted));
    }
    return result;
}

// Goes to every loaded plugin not yet closed, including one that was never opened.
int DvrKitClose(DvrKit* kit)
{
    std::vector<KitPlugin*> open;
    for (KitPlugin* hosted : InCloseOrder(*kit))
        if (!hosted->closed)
            open.push_back(hosted);
    if (open.empty())
        return DVR_KIT_NOT_DELIVERED;
    // Set before the first Close, so that queued events and broadcasts sent during the closing are
    // already refused.
    kit->closing.store(true);
    int result = DVR_KIT_NOT_DELIVERED;
    for (KitPlugin* hosted : open) {
        hosted->closed = true;
        const PLUGININFO& plugin = hosted->plugin;
        Combine(result, CallAndReport(*kit, plugin, plugin.Close, faults::EntryPoint::kClose, CloseRequest(),
                                      CloseReply(), "plugin %s close returned %d error %d"));
    }
    DvrKitWaitBroadcasts(kit);
    return result;
}

int DvrKitUnload(DvrKit* kit)
{
    std::vector<KitPlugin*> loaded;
    for (KitPlugin* hosted : InCloseOrder(*kit))
        if (!hosted->unloaded)
            loaded.push_back(hosted);
    if (loaded.empty())
        return DVR_KIT_NOT_DELIVERED;
    kit->closing.store(true);
    int result = DVR_KIT_NOT_DELIVERED;
    for (KitPlugin* hosted : loaded)
        Combine(result, UnloadOne(*kit, *hosted));
    // Taken only after the last Unload: a plugin may send events from there, and Receive needs the
    // same mutex.
    std::lock_guard<std::mutex> lock(kit->mutex);
    void* previous = nullptr;
    // One line per holder, but each address is kept once, or DvrKitDestroy would free it twice: a
    // buffer held by two plugins gives two lines and one entry in `leaked`.
    for (const auto& entry : kit->holders.TakeAll()) {
        kit->reports.push_back(LeakReportLine(entry.first, entry.second));
        if (entry.first != previous)  // ascending order: equal addresses are neighbours
            kit->leaked.push_back(entry.first);
        previous = entry.first;
    }
    return result;
}

void DvrKitSetLogLevel(DvrKit* kit, uint32_t sourceId, int level)
{
    uint32_t index = DVR_SOURCE_INDEX(sourceId);
    // An index or level out of range is ignored; the check also guards the array access and the
    // narrowing to int8_t.
    if (index < kLogLevelSlots && level >= kLogLevelUnset && level <= kLogCritical)
        kit->levels[index].store(static_cast<int8_t>(level));
}

void DvrKitSetParent(DvrKit* kit, int connected) { kit->parentConnected.store(connected != 0); }

void DvrKitSetThrottled(DvrKit* kit, int throttled) { kit->throttled.store(throttled != 0); }

// DVR_KIT_AS_CORE brings back the core's own answer. Released buffers and blocked tags are
// answered without consulting this table.
void DvrKitSetResult(DvrKit* kit, int kind, int result)
{
    if (kind >= 0 && kind < kDvrKitEventKinds)
        kit->results[kind].store(result);
}

void DvrKitSetProduct(DvrKit* kit, const char* family, const char* version)
{
    kit->productFamily = family != nullptr ? family : "";
    kit->productVersion = version != nullptr ? version : "";
}

}  // extern "C"
