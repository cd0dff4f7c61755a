// What the test delivers, in the records and by the rules of the core's
// main loop (queued events, configuration documents), its ipc reader
// (parent packets) and its broadcasts (Read on the caller's or a thread of
// its own), and the core's own documents built by the core's builders.
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <tinyxml.h>

#include "core/memory_status_document.h"
#include "plugins/plugin_records.h"
#include "events/payload_copy.h"
#include "events/selector.h"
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

bool Delivering(const DvrKit& kit) { return kit.loaded && !kit.closing.load(); }

// One call of Write or IOCTL code 2 with the core's copy of the payload,
// which the holder registry keeps for as long as the plugin holds it.
template <typename Request, typename Reply>
int CallWithBuffer(DvrKit& kit, PluginEntry entry, faults::EntryPoint point, Request request, Reply reply,
                   const char* failureFormat, DvrKitReply* answer)
{
    void* buffer = request.data;
    const uint32_t id = kit.plugin.id();
    kit.holders.BeginDelivery(buffer, kCoreSourceId);
    kit.holders.Calling(id);
    int result;
    {
        faults::PluginCall call(kit.plugin.library, point);
        result = entry(&request, &reply);
    }
    if (result != 0 || reply.error != 0)
        kit.Report(KitFormat(failureFormat, kit.plugin.filename.c_str(), result, reply.error));
    if (reply.keep != 0)
        kit.holders.Kept(buffer, id);
    FillReply(answer, reply.error, reply.keep, buffer, request.dataLength);
    if (kit.holders.EndDelivery(buffer, kCoreSourceId))
        std::free(buffer);
    return result;
}

int DeliverCopy(DvrKit& kit, const _EventParmsIn& event, DvrKitReply* answer)
{
    const PLUGININFO& plugin = kit.plugin;
    // A configuration document reaches every plugin but its sender,
    // whatever their masks say.
    const bool byIoctl = (event.flags & kEventFlagConfig) != 0 && plugin.id() != event.sourceId;
    if (byIoctl ? plugin.IOCTL == nullptr
                : !plugin.writeEnabled() ||
                      !MatchesSelector(plugin.info.subscriptionMasks, event.flags, QueuedSelector(event.type)))
        return DVR_KIT_NOT_DELIVERED;
    _EventParmsIn copy = event;
    copy.data = CopyPayload(event.data, event.dataLength);
    if (copy.data == nullptr)
        copy.dataLength = 0;
    if (byIoctl)
        return CallWithBuffer(kit, plugin.IOCTL, faults::EntryPoint::kConfigIoctl, UpdateConfigRecord(copy.dataLength, copy.data), UpdateConfigReply(),
                              "plugin %s update config returned %d error %d", answer);
    return CallWithBuffer(kit, plugin.Write, faults::EntryPoint::kWrite, WriteRecordFor(copy), BlankRecord<_WriteParmsOut>(),
                          "plugin %s write returned %d error %d", answer);
}

int DeliverDocumentText(DvrKit& kit, const std::string& text, uint32_t flags, DvrKitReply* reply)
{
    _EventParmsIn event = CoreDocumentEvent(text.c_str(), static_cast<uint32_t>(text.size()), flags);
    return DvrKitDeliver(&kit, &event, reply);
}

PluginRow HostedRow(const DvrKit& kit)
{
    const uint32_t index = DVR_SOURCE_INDEX(kit.plugin.id());
    PluginRow row;
    row.id = kit.plugin.id();
    row.filename = kit.plugin.filename;
    row.loadTimeMs = static_cast<uint32_t>(kit.plugin.loadTimeMs);
    row.openTimeMs = static_cast<uint32_t>(kit.plugin.openTimeMs);
    row.openCode = kit.plugin.openCode;
    row.logLevel = kit.LevelAt(index);
    row.logLevelDefault = kit.DefaultLevelAt(index);
    return row;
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

void RunBroadcastRead(PluginEntry read, uint16_t library, uint32_t length, void* copy, uint32_t tag, int* result)
{
    _ReadParmsIn request = BroadcastReadRecord(length, copy, tag);
    _ReadParmsOut reply = BlankRecord<_ReadParmsOut>();
    faults::PluginCall call(library, faults::EntryPoint::kRead);
    *result = read(&request, &reply);
    std::free(copy);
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
// the one hosted plugin as the sources.
int DvrKitDeliverCoreDocument(DvrKit* kit, DvrKitReply* reply)
{
    TiXmlDocument document;
    TiXmlElement* root = StartCoreDocument(document);
    AddMemoryElement(root, true);
    TiXmlElement* module = AddModuleElement(AppendElement(root, "Modules"), kCoreSourceId, "Core", kit->productVersion);
    AddPluginElement(module, CoreRow(*kit));
    AddPluginElement(module, HostedRow(*kit));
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
    if (length < kIpcHeaderSize || length > kIpcMaxPacketSize || ReadIpcHeader(bytes).length != length) {
        kit->Report("bad ipc packet length");
        return DVR_KIT_NOT_DELIVERED;
    }
    IpcHeader header = ReadIpcHeader(bytes);
    // The reader acts on these itself.
    if (header.kind == kIpcKindStop || (header.kind == kIpcKindIdentity && length > kIpcHeaderSize))
        return DVR_KIT_NOT_DELIVERED;
    if (!IpcTargetMatches(header.target, kit->plugin.id()) || kit->plugin.IOCTL == nullptr)
        return DVR_KIT_NOT_DELIVERED;
    // Valid during the call only: a copy freed afterwards shows a plugin
    // that keeps the pointer to an address sanitizer.
    void* copy = CopyPayload(packet, length);
    _IoctlParmsIn request = IpcPacketRecord(length, copy);
    _IoctlParmsOut answer = IpcPacketReply();
    int result;
    {
        faults::PluginCall call(kit->plugin.library, faults::EntryPoint::kIpcIoctl);
        result = kit->plugin.IOCTL(&request, &answer);
    }
    if (result != 0 || answer.error != 0)
        kit->Report(KitFormat("plugin %s ipc ioctl returned %d error %d", kit->plugin.filename.c_str(), result,
                              answer.error));
    FillReply(reply, answer.error, answer.keep, copy, length);
    std::free(copy);
    return result;
}

int DvrKitBroadcast(DvrKit* kit, const _EventParmsIn* event, int onThread)
{
    const PLUGININFO& plugin = kit->plugin;
    if (!Delivering(*kit) || !plugin.readEnabled() ||
        !MatchesSelector(plugin.info.subscriptionMasks, event->flags, BroadcastSelector(event->type)))
        return DVR_KIT_NOT_DELIVERED;
    // Without a copy the plugin is told that there is nothing to read.
    void* copy = CopyPayload(event->data, event->dataLength);
    const uint32_t length = copy != nullptr ? event->dataLength : 0;
    const uint32_t tag = event->tag;
    {
        std::lock_guard<std::mutex> lock(kit->mutex);
        kit->blockedTags.erase(tag);
    }
    PluginEntry read = plugin.Read;
    const uint16_t library = plugin.library;
    if (onThread == 0) {
        const std::thread::id self = std::this_thread::get_id();
        kit->mutex.lock();
        kit->handlerThreads.insert(self);
        kit->mutex.unlock();
        int result = 0;
        RunBroadcastRead(read, library, length, copy, tag, &result);
        std::lock_guard<std::mutex> lock(kit->mutex);
        kit->handlerThreads.erase(self);
        return result;
    }
    std::lock_guard<std::mutex> threads(kit->broadcastsMutex);
    kit->broadcasts.emplace_back([kit, read, library, length, copy, tag] {
        faults::CoreThread role(faults::ThreadKind::kHandler);
        {
            std::lock_guard<std::mutex> lock(kit->mutex);
            kit->handlerThreads.insert(std::this_thread::get_id());
            kit->broadcastIds.insert(std::this_thread::get_id());
        }
        int result = 0;
        RunBroadcastRead(read, library, length, copy, tag, &result);
        std::lock_guard<std::mutex> lock(kit->mutex);
        kit->handlerThreads.erase(std::this_thread::get_id());
        kit->broadcastIds.erase(std::this_thread::get_id());
    });
    return 0;
}

void DvrKitWaitBroadcasts(DvrKit* kit)
{
    std::vector<std::thread> started;
    {
        std::lock_guard<std::mutex> threads(kit->broadcastsMutex);
        started.swap(kit->broadcasts);
    }
    for (std::thread& thread : started)
        thread.join();
}

void* DvrKitBuildPacket(uint32_t kind, uint32_t target, uint32_t extra, const void* payload, uint32_t payloadLength,
                        uint32_t* length)
{
    std::string body = payload != nullptr ? std::string(static_cast<const char*>(payload), payloadLength) : "";
    std::string bytes = BuildIpcPacket(kind, target, extra, body);
    void* packet = std::malloc(bytes.size());
    if (packet != nullptr)
        std::memcpy(packet, bytes.data(), bytes.size());
    if (length != nullptr)
        *length = packet != nullptr ? static_cast<uint32_t>(bytes.size()) : 0;
    return packet;
}

}  // extern "C"
