// What the test delivers to the hosted plugins, in list order, in the
// records and by the rules of the core's main loop (queued events,
// configuration documents), its ipc reader (parent packets) and its
// broadcasts (Read on the caller's or a thread of its own), and the core's
// own documents built by the core's builders.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <tinyxml.h>

#include "core/memory_status_document.h"
#include "plugins/plugin_door.h"
#include "plugins/plugin_records.h"
#include "events/payload_copy.h"
#include "events/delivery_rules.h"
#include "faults/core_thread.h"
#include "ipc/packet.h"
#include "testkit/kit.h"
#include "documents/status_documents.h"
#include "xml/xml_document.h"

namespace {

void FillReply(DvrKitReply* reply, int32_t error, uint32_t keep, const void* data, uint32_t length)
{
    if (reply == nullptr)
        return;
    reply->error = error;
    reply->keep = keep;
    reply->data = data;
    reply->dataLength = length;
}

bool Delivering(const DvrKit& kit) { return !kit.closing.load(); }

// One call of Write or IOCTL code 2 with the core's copy of the payload,
// which the holder registry keeps for as long as the plugin holds it.
template <typename Request, typename Reply>
int CallWithBuffer(DvrKit& kit, const PLUGININFO& plugin, PluginEntry entry, faults::EntryPoint point,
                   Request request, Reply reply, const char* failureFormat, DvrKitReply* answer)
{
    // Taken before the call, so that the registry and the reply name the core's pointer even if
    // the record changes meanwhile.
    void* buffer = request.data;
    kit.holders.Calling(plugin.id());
    const int result = CallAndReport(plugin, entry, point, request, reply, failureFormat, KitReporter{kit});
    // A plugin that sets keep holds the buffer past its return; recording that here stops
    // DeliverCopy from freeing it under the plugin.
    if (reply.keep != 0)
        kit.holders.Kept(buffer, plugin.id());
    FillReply(answer, reply.error, reply.keep, buffer, request.dataLength);
    return result;
}

// As the main loop decides (events/delivery_rules.h), for a hosted plugin.
QueuedPath PathFor(const KitPlugin& hosted, const _EventParmsIn& event)
{
    if (!Hosted(hosted))
        return QueuedPath::kNone;
    return QueuedPathOf(hosted.plugin, event, QueuedSelector(event.type));
}

// One copy of the payload for every plugin, held by the core for the
// whole delivery, as in the main loop; `answer` is the first plugin's.
int DeliverCopy(DvrKit& kit, const _EventParmsIn& event, DvrKitReply* answer)
{
    bool any = false;
    // A first pass looks for a taker, so an event that no plugin wants costs no copy and leaves
    // the holder registry alone.
    for (const KitPlugin& hosted : kit.plugins)
        any = any || PathFor(hosted, event) != QueuedPath::kNone;
    if (!any)
        return DVR_KIT_NOT_DELIVERED;
    _EventParmsIn copy = event;
    copy.data = CopyPayload(event.data, event.dataLength);
    // Without a copy the length falls to 0, so no plugin is told of bytes that are not there.
    if (copy.data == nullptr)
        copy.dataLength = 0;
    // The core counts as a holder from before the first call until EndDelivery, so a plugin that
    // releases the buffer early cannot pull it away from the plugins after it.
    kit.holders.BeginDelivery(copy.data, kCoreSourceId);
    int result = DVR_KIT_NOT_DELIVERED;
    for (const KitPlugin& hosted : kit.plugins) {
        const PLUGININFO& plugin = hosted.plugin;
        const QueuedPath path = PathFor(hosted, event);
        // Only the first call made gets the caller's reply; once it has answered, result is no
        // longer DVR_KIT_NOT_DELIVERED. With three takers returning 0, 5 and 7, the reply is the
        // first one's while Combine settles on 5.
        DvrKitReply* reply = result == DVR_KIT_NOT_DELIVERED ? answer : nullptr;
        if (path == QueuedPath::kConfigIoctl)
            Combine(result, CallWithBuffer(kit, plugin, plugin.IOCTL, faults::EntryPoint::kConfigIoctl,
                                           UpdateConfigRecord(copy.dataLength, copy.data), UpdateConfigReply(),
                                           "plugin %s update config returned %d error %d", reply));
        else if (path == QueuedPath::kWrite)
            Combine(result, CallWithBuffer(kit, plugin, plugin.Write, faults::EntryPoint::kWrite, WriteRecordFor(copy),
                                           BlankRecord<_WriteParmsOut>(), "plugin %s write returned %d error %d",
                                           reply));
    }
    // True means that nobody holds the copy any longer, so it is freed here; otherwise it stays
    // alive for the plugin that kept it.
    if (kit.holders.EndDelivery(copy.data, kCoreSourceId))
        std::free(copy.data);
    return result;
}

int DeliverDocumentText(DvrKit& kit, const std::string& text, uint32_t flags, DvrKitReply* reply)
{
    // The event borrows the string's storage, which is enough because DeliverCopy makes its own
    // copy before any plugin runs. The length leaves out the closing NUL: the text abc counts 3.
    _EventParmsIn event = CoreDocumentEvent(text.c_str(), static_cast<uint32_t>(text.size()), flags);
    return DvrKitDeliver(&kit, &event, reply);
}

PluginRow HostedRow(const DvrKit& kit, const PLUGININFO& plugin)
{
    const uint32_t index = DVR_SOURCE_INDEX(plugin.id());
    return LoadedPluginRow(plugin, kit.LevelAt(index), kit.DefaultLevelAt(index));
}

PluginRow CoreRow(const DvrKit& kit)
{
    PluginRow row;
    row.id = kCoreSourceId;
    row.filename = "core";
    row.logLevel = kit.LevelAt(0);
    row.logLevelDefault = kit.DefaultLevelAt(0);
    return row;
}

// Valid during the call only: a copy freed afterwards shows a plugin that
// keeps the pointer to an address sanitizer.
int DeliverPacketTo(DvrKit& kit, const PLUGININFO& plugin, const void* packet, uint32_t length, DvrKitReply* reply)
{
    void* copy = CopyPayload(packet, length);
    _IoctlParmsIn request = IpcPacketRecord(length, copy);
    _IoctlParmsOut answer = IpcPacketReply();
    const int result = CallAndReport(plugin, plugin.IOCTL, faults::EntryPoint::kIpcIoctl, request, answer,
                                     "plugin %s ipc ioctl returned %d error %d", KitReporter{kit});
    FillReply(reply, answer.error, answer.keep, copy, length);
    std::free(copy);
    return result;
}

void RunBroadcastRead(PluginEntry read, uint16_t library, uint32_t length, void* copy, uint32_t tag, int* result)
{
    // Takes over the copy and frees it once Read returns, on whichever thread this runs. No
    // KitReporter is passed, so a non-zero result goes only to the caller.
    _ReadParmsIn request = BroadcastReadRecord(length, copy, tag);
    _ReadParmsOut reply = BlankRecord<_ReadParmsOut>();
    *result = CallEntry(read, library, faults::EntryPoint::kRead, request, reply);
    std::free(copy);
}

// Each plugin's Read gets a copy of its own; without a copy it is told
// that there is nothing to read.
int BroadcastTo(DvrKit& kit, const PLUGININFO& plugin, const _EventParmsIn& event, bool onThread)
{
    void* copy = CopyPayload(event.data, event.dataLength);
    const uint32_t length = copy != nullptr ? event.dataLength : 0;
    const uint32_t tag = event.tag;
    // Copied out because the threaded path captures values only: neither the plugin record nor the
    // caller's event is touched after this function returns.
    PluginEntry read = plugin.Read;
    const uint16_t library = plugin.library;
    if (!onThread) {
        const std::thread::id self = std::this_thread::get_id();
        // Locked by hand rather than by a guard, since the mutex must be free while Read runs:
        // events that the plugin sends from it are recorded under the same mutex.
        kit.mutex.lock();
        kit.handlerThreads.insert(self);
        kit.mutex.unlock();
        int result = 0;
        RunBroadcastRead(read, library, length, copy, tag, &result);
        std::lock_guard<std::mutex> lock(kit.mutex);
        kit.handlerThreads.erase(self);
        return result;
    }
    DvrKit* host = &kit;
    std::lock_guard<std::mutex> threads(kit.broadcastsMutex);
    // The kit must outlive this thread, which reaches it by pointer; DvrKitWaitBroadcasts joins
    // it.
    kit.broadcasts.emplace_back([host, read, library, length, copy, tag] {
        faults::CoreThread role(faults::ThreadKind::kHandler);
        {
            // The thread enters its own ID before Read starts, and the block ends the lock so that
            // Read runs without it.
            std::lock_guard<std::mutex> lock(host->mutex);
            host->handlerThreads.insert(std::this_thread::get_id());
            host->broadcastIds.insert(std::this_thread::get_id());
        }
        int result = 0;
        RunBroadcastRead(read, library, length, copy, tag, &result);
        // The IDs are taken out before the thread ends, as the system may give the same ID to a
        // later thread.
        std::lock_guard<std::mutex> lock(host->mutex);
        host->handlerThreads.erase(std::this_thread::get_id());
        host->broadcastIds.erase(std::this_thread::get_id());
    });
    // Read's result is not waited for: 0 here says only that the thread was started.
    return 0;
}

}  // namespace

extern "C" {

int DvrKitDeliver(DvrKit* kit, const _EventParmsIn* event, DvrKitReply* reply)
{
    if (!Delivering(*kit))
        return DVR_KIT_NOT_DELIVERED;
    return DeliverCopy(*kit, *event, reply);
}

int DvrKitDeliverDocument(DvrKit* kit, uint32_t senderId, uint32_t flags, const char* text, DvrKitReply* reply)
{
    _EventParmsIn event = CoreDocumentEvent(text, static_cast<uint32_t>(std::strlen(text)), flags);
    event.sourceId = senderId;
    return DvrKitDeliver(kit, &event, reply);
}

// Built as the core builds core.xml for the plugins, with the core and
// the hosted plugins as the sources.
int DvrKitDeliverCoreDocument(DvrKit* kit, DvrKitReply* reply)
{
    TiXmlDocument document;
    TiXmlElement* root = StartCoreDocument(document);
    AddMemoryElement(root, true);
    TiXmlElement* module = AddModuleElement(AppendElement(root, "Modules"), kCoreSourceId, "Core", kit->productVersion);
    AddPluginElement(module, CoreRow(*kit));
    for (const KitPlugin& hosted : kit->plugins)
        if (Hosted(hosted))
            AddPluginElement(module, HostedRow(*kit, hosted.plugin));
    AddProductElement(root, kit->productFamily, kit->productVersion);
    return DeliverDocumentText(*kit, CompactText(document), kEventFlagConfig, reply);
}

int DvrKitDeliverMemoryStatus(DvrKit* kit, int throttled, DvrKitReply* reply)
{
    TiXmlDocument document;
    BuildMemoryStatusDocument(document, throttled != 0, time(nullptr));
    return DeliverDocumentText(*kit, CompactText(document), kEventFlagStatus, reply);
}

int DvrKitDeliverPacket(DvrKit* kit, const void* packet, uint32_t length, DvrKitReply* reply)
{
    if (!Delivering(*kit) || packet == nullptr)
        return DVR_KIT_NOT_DELIVERED;
    const auto* bytes = static_cast<const uint8_t*>(packet);
    // The size test comes first, so the header is read only when all its bytes are there. The
    // header's own length must match too: 64 bytes handed over with a header that says 60 are
    // reported and dropped.
    if (length < kIpcHeaderSize || length > kIpcMaxPacketSize || ReadIpcHeader(bytes).length != length) {
        kit->Report("bad ipc packet length");
        return DVR_KIT_NOT_DELIVERED;
    }
    // An identity packet that is a bare header still goes to the plugins; only one with a body
    // stops here.
    IpcHeader header = ReadIpcHeader(bytes);
    // The reader acts on these itself.
    if (header.kind == kIpcKindStop || (header.kind == kIpcKindIdentity && length > kIpcHeaderSize))
        return DVR_KIT_NOT_DELIVERED;
    int result = DVR_KIT_NOT_DELIVERED;
    for (const KitPlugin& hosted : kit->plugins) {
        const PLUGININFO& plugin = hosted.plugin;
        if (Hosted(hosted) && IpcTargetMatches(header.target, plugin.id()) && plugin.IOCTL != nullptr)
            Combine(result, DeliverPacketTo(*kit, plugin, packet, length,
                                            result == DVR_KIT_NOT_DELIVERED ? reply : nullptr));
    }
    return result;
}

int DvrKitBroadcast(DvrKit* kit, const _EventParmsIn* event, int onThread)
{
    if (!Delivering(*kit))
        return DVR_KIT_NOT_DELIVERED;
    {
        // A block left on this tag by an earlier broadcast is lifted before the first Read starts;
        // done later, it could wipe out one set during this broadcast.
        std::lock_guard<std::mutex> lock(kit->mutex);
        kit->blockedTags.erase(event->tag);
    }
    int result = DVR_KIT_NOT_DELIVERED;
    const uint32_t selector = BroadcastSelector(event->type);
    for (const KitPlugin& hosted : kit->plugins) {
        const PLUGININFO& plugin = hosted.plugin;
        if (Hosted(hosted) && BroadcastReaches(plugin, *event, selector))
            Combine(result, BroadcastTo(*kit, plugin, *event, onThread != 0));
    }
    return result;
}

// A broadcast's Read may broadcast in turn: until no thread is left.
void DvrKitWaitBroadcasts(DvrKit* kit)
{
    for (;;) {
        std::vector<std::thread> started;
        {
            // The list is swapped out and joined without the lock, because a Read still running
            // may need broadcastsMutex to add a thread. If thread A starts B after the swap, the
            // first round joins A, the second finds B and the third finds nothing and returns.
            std::lock_guard<std::mutex> threads(kit->broadcastsMutex);
            started.swap(kit->broadcasts);
        }
        if (started.empty())
            return;
        // A threaded Read must not call this function, or it could join itself.
        for (std::thread& thread : started)
            thread.join();
    }
}

void* DvrKitBuildPacket(uint32_t kind, uint32_t target, uint32_t extra, const void* payload, uint32_t payloadLength,
                        uint32_t* length)
{
    // A null payload gives an empty body, whatever payloadLength says.
    std::string body = payload != nullptr ? std::string(static_cast<const char*>(payload), payloadLength) : "";
    std::string bytes = BuildIpcPacket(kind, target, extra, body);
    // Plain malloc, so that C callers can release the packet with free.
    void* packet = std::malloc(bytes.size());
    if (packet != nullptr)
        std::memcpy(packet, bytes.data(), bytes.size());
    // Failure to allocate shows twice: a null return and a length of 0.
    if (length != nullptr)
        *length = packet != nullptr ? static_cast<uint32_t>(bytes.size()) : 0;
    return packet;
}

}  // extern "C"
