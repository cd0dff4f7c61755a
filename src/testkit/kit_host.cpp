// The plugin's life in the kit, as the core's loader and lifecycle passes
// lead it: open and resolve, Load judged by the loader's verdict, Open and
// the reader thread, Close, then the threads' end, Unload, the release of
// the library and the leak report.
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "faults/library_table.h"
#include "plugins/entry_thread.h"
#include "plugins/load_verdict.h"
#include "plugins/plugin_records.h"
#include "plugins/reserved_ids.h"
#include "testkit/kit.h"

namespace {

int64_t Milliseconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

std::string LastPathComponent(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

PluginEntry Resolve(void* handle, const char* name) { return reinterpret_cast<PluginEntry>(dlsym(handle, name)); }

void ReleaseLibrary(DvrKit& kit)
{
    if (kit.plugin.handle != nullptr && !(kit.loaded && kit.plugin.id() == kResidentPluginId)) {
        faults::ForgetLibrary(kit.plugin.library);
        dlclose(kit.plugin.handle);
    }
    kit.plugin.handle = nullptr;
}

void Refuse(DvrKit& kit, const std::string& message)
{
    kit.message = message;
    kit.Report(message);
}

// Close and Unload: a failure is reported in the core's words.
template <typename Request, typename Reply>
int CallAndReport(DvrKit& kit, PluginEntry entry, faults::EntryPoint point, Request request, Reply reply,
                  const char* failureFormat)
{
    if (entry == nullptr)
        return 0;
    int result;
    {
        faults::PluginCall call(kit.plugin.library, point);
        result = entry(&request, &reply);
    }
    if (result != 0 || reply.error != 0)
        kit.Report(KitFormat(failureFormat, kit.plugin.filename.c_str(), result, reply.error));
    return result;
}

// The wait is a step of the stop, which the watchdog names.
void JoinThread(const DvrKit& kit, std::thread& thread, faults::EntryPoint step)
{
    faults::PluginCall wait(kit.plugin.library, step);
    if (thread.joinable())
        thread.join();
}

}  // namespace

extern "C" {

DvrKit* DvrKitCreate(void)
{
    auto* kit = new DvrKit;
    DvrKit* none = nullptr;
    if (!theKit.compare_exchange_strong(none, kit)) {
        delete kit;
        std::fprintf(stderr, "dvrkit: another kit is still alive; destroy it first (DvrKitReset)\n");
        return nullptr;
    }
    StartFaultReports(*kit);
    return kit;
}

void DvrKitDestroy(DvrKit* kit)
{
    if (kit == nullptr)
        return;
    if (kit->loaded && !kit->closed)
        DvrKitClose(kit);
    if (kit->loaded && !kit->unloaded)
        DvrKitUnload(kit);
    DvrKitWaitBroadcasts(kit);
    ReleaseLibrary(*kit);
    for (void* buffer : kit->leaked)
        std::free(buffer);
    EndFaultReports(*kit);
    theKit.store(nullptr);
    delete kit;
}

void DvrKitReset(void) { DvrKitDestroy(theKit.load()); }

int DvrKitOpenLibrary(DvrKit* kit, const char* path)
{
    if (kit->hasPlugin)
        return -1;
    kit->plugin.filename = LastPathComponent(path);
    kit->plugin.handle = dlopen(path, RTLD_NOW);
    if (kit->plugin.handle == nullptr) {
        const char* reason = dlerror();
        Refuse(*kit, OpenFailureMessage(kit->plugin.filename, reason ? reason : "unknown error"));
        return -1;
    }
    DvrKitEntries entries = {};
    entries.Load = Resolve(kit->plugin.handle, "Load");
    entries.Unload = Resolve(kit->plugin.handle, "Unload");
    entries.Open = Resolve(kit->plugin.handle, "Open");
    entries.Close = Resolve(kit->plugin.handle, "Close");
    entries.Read = Resolve(kit->plugin.handle, "Read");
    entries.Write = Resolve(kit->plugin.handle, "Write");
    entries.Seek = Resolve(kit->plugin.handle, "Seek");
    entries.IOCTL = Resolve(kit->plugin.handle, "IOCTL");
    if (DvrKitUseEntries(kit, kit->plugin.filename.c_str(), &entries) != 0) {
        ReleaseLibrary(*kit);
        return -1;
    }
    return 0;
}

int DvrKitUseEntries(DvrKit* kit, const char* filename, const DvrKitEntries* entries)
{
    if (kit->hasPlugin)
        return -1;
    kit->plugin.filename = filename;
    if (entries->Load == nullptr) {
        Refuse(*kit, MissingLoadMessage(kit->plugin.filename));
        return -1;
    }
    kit->plugin.Load = entries->Load;
    kit->plugin.Unload = entries->Unload;
    kit->plugin.Open = entries->Open;
    kit->plugin.Close = entries->Close;
    kit->plugin.Read = entries->Read;
    kit->plugin.Write = entries->Write;
    kit->plugin.Seek = entries->Seek;
    kit->plugin.IOCTL = entries->IOCTL;
    kit->hasPlugin = true;
    RecordHostedLibrary(*kit);
    return 0;
}

int DvrKitLoad(DvrKit* kit)
{
    if (!kit->hasPlugin || kit->loadCalled)
        return -1;
    kit->loadCalled = true;
    _LoadParmsIn request = LoadRequest(kit, KitEventFunction);
    kit->loadReply = LoadReply();
    auto start = std::chrono::steady_clock::now();
    int result;
    {
        faults::PluginCall call(kit->plugin.library, faults::EntryPoint::kLoad);
        result = kit->plugin.Load(&request, &kit->loadReply);
    }
    kit->plugin.loadTimeMs = Milliseconds(start);

    // The core itself is the one source known before this plugin.
    const _LoadParmsOut& reply = kit->loadReply;
    LoadVerdict verdict = JudgeLoad(kit->plugin.filename, result, reply, reply.id == kCoreSourceId);
    if (!verdict.accepted) {
        ReleaseLibrary(*kit);
        Refuse(*kit, verdict.message);
        return -1;
    }
    RecordDefaultLogLevel(kit->levels, kit->defaults, DVR_SOURCE_INDEX(reply.id), reply.defaultLogLevel);
    kit->plugin.info = reply;
    kit->loaded = true;
    // A plugin that asks for a worker but exports no IOCTL gets none.
    if (reply.workerEnabled != 0 && kit->plugin.IOCTL != nullptr) {
        std::lock_guard<std::mutex> lock(kit->mutex);  // its first event waits for its role
        kit->plugin.workerThread = StartEntryThread(kit->plugin.IOCTL, faults::ThreadKind::kWorker, kit->plugin.library,
                                                    faults::EntryPoint::kWorkerIoctl, WorkerIoctlRequest, WorkerIoctlReply);
        kit->workerId = kit->plugin.workerThread.get_id();
    }
    return 0;
}

const _LoadParmsOut* DvrKitLoadReply(const DvrKit* kit) { return kit->loadCalled ? &kit->loadReply : nullptr; }

const char* DvrKitMessage(const DvrKit* kit) { return kit->message.c_str(); }

int DvrKitOpen(DvrKit* kit)
{
    if (!kit->loaded || kit->opened)
        return DVR_KIT_NOT_DELIVERED;
    kit->opened = true;
    int result = 0;
    if (kit->plugin.Open != nullptr) {
        _OpenParmsIn request = OpenRequest();
        _OpenParmsOut reply = OpenReply();
        auto start = std::chrono::steady_clock::now();
        {
            faults::PluginCall call(kit->plugin.library, faults::EntryPoint::kOpen);
            result = kit->plugin.Open(&request, &reply);
        }
        kit->plugin.openTimeMs = Milliseconds(start);
        kit->plugin.openCode = result;
    }
    if (kit->plugin.readEnabled()) {
        std::lock_guard<std::mutex> lock(kit->mutex);
        kit->plugin.readerThread = StartEntryThread(kit->plugin.Read, faults::ThreadKind::kReader, kit->plugin.library,
                                                    faults::EntryPoint::kRead, ReaderReadRequest, ReaderReadReply);
        kit->readerId = kit->plugin.readerThread.get_id();
    }
    return result;
}

int DvrKitClose(DvrKit* kit)
{
    if (!kit->loaded || kit->closed)
        return DVR_KIT_NOT_DELIVERED;
    kit->closing.store(true);
    kit->closed = true;
    int result = CallAndReport(*kit, kit->plugin.Close, faults::EntryPoint::kClose, CloseRequest(), CloseReply(),
                               "plugin %s close returned %d error %d");
    DvrKitWaitBroadcasts(kit);
    return result;
}

int DvrKitUnload(DvrKit* kit)
{
    if (!kit->loaded || kit->unloaded)
        return DVR_KIT_NOT_DELIVERED;
    kit->closing.store(true);
    kit->unloaded = true;
    JoinThread(*kit, kit->plugin.readerThread, faults::EntryPoint::kJoinReader);
    JoinThread(*kit, kit->plugin.workerThread, faults::EntryPoint::kJoinWorker);
    int result = CallAndReport(*kit, kit->plugin.Unload, faults::EntryPoint::kUnload, UnloadRequest(), UnloadReply(),
                               "plugin %s unload returned %d error %d");
    ReleaseLibrary(*kit);
    std::lock_guard<std::mutex> lock(kit->mutex);
    void* previous = nullptr;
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
    if (index < kLogLevelSlots && level >= kLogLevelUnset && level <= kLogCritical)
        kit->levels[index].store(static_cast<int8_t>(level));
}

void DvrKitSetParent(DvrKit* kit, int connected) { kit->parentConnected.store(connected != 0); }

void DvrKitSetThrottled(DvrKit* kit, int throttled) { kit->throttled.store(throttled != 0); }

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
