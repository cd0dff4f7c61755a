// The main loop, the only consumer of the event queue: it offers each queued
// event to every plugin in list order, through Write or, for configuration
// documents, through IOCTL code 2, while the holder registry keeps the one
// shared payload alive for as long as any plugin holds it.
#include <cstdlib>
#include <string>

#include <boost/asio/post.hpp>

#include "core/dvrcore.h"
#include "plugins/plugin_records.h"
#include "events/selector.h"
#include "faults/plugin_call.h"
#include "log/core_log.h"
#include "xml/xml_document.h"

namespace {

void DeliverByWrite(dvrcore& core, const PLUGININFO& plugin, const _EventParmsIn& event)
{
    if (!plugin.writeEnabled())
        return;
    core.bufferHolders.Calling(plugin.id());
    _WriteParmsIn request = WriteRecordFor(event);
    _WriteParmsOut reply = BlankRecord<_WriteParmsOut>();
    int result;
    {
        faults::PluginCall call(plugin.library, faults::EntryPoint::kWrite);
        result = plugin.Write(&request, &reply);
    }
    if (result != 0 || reply.error != 0)
        CoreLog(kLogDebug, "plugin %s write returned %d error %d", plugin.filename.c_str(), result, reply.error);
    if (reply.keep != 0)
        core.bufferHolders.Kept(event.data, plugin.id());
}

void DeliverByIoctl(dvrcore& core, const PLUGININFO& plugin, const _EventParmsIn& event)
{
    if (plugin.IOCTL == nullptr)
        return;
    core.bufferHolders.Calling(plugin.id());
    _IoctlParmsIn request = UpdateConfigRecord(event.dataLength, event.data);
    _IoctlParmsOut reply = UpdateConfigReply();
    int result;
    {
        faults::PluginCall call(plugin.library, faults::EntryPoint::kConfigIoctl);
        result = plugin.IOCTL(&request, &reply);
    }
    if (result != 0 || reply.error != 0)
        CoreLog(kLogDebug, "plugin %s update config returned %d error %d", plugin.filename.c_str(), result,
                reply.error);
    if (reply.keep != 0)
        core.bufferHolders.Kept(event.data, plugin.id());
}

void ApplyLevelsLater(dvrcore& core, const _EventParmsIn& event)
{
    if (event.data == nullptr || event.dataLength == 0)
        return;
    std::string text(static_cast<const char*>(event.data), event.dataLength);
    boost::asio::post(core.ioService, [&core, text = std::move(text)] { core.ApplyLogLevelDocument(text); });
}

void DeliverQueuedEvent(dvrcore& core, const _EventParmsIn& event)
{
    // The loop holds the buffer for the whole delivery; a plugin's holder is
    // entered only when it keeps the buffer (see BufferHolders).
    core.bufferHolders.BeginDelivery(event.data, kCoreSourceId);
    const bool config = (event.flags & kEventFlagConfig) != 0;
    if (config)
        ApplyLevelsLater(core, event);
    const uint32_t selector = QueuedSelector(event.type);
    for (const PLUGININFO& plugin : core.plugins) {
        // A configuration document reaches every plugin but its sender,
        // whatever their masks say.
        if (config && plugin.id() != event.sourceId)
            DeliverByIoctl(core, plugin, event);
        else if (MatchesSelector(plugin.info.subscriptionMasks, event.flags, selector))
            DeliverByWrite(core, plugin, event);
    }
    if (core.bufferHolders.EndDelivery(event.data, kCoreSourceId)) {
        // Mailboxes first: once freed, the address may come back as a new
        // copy that must not be mistaken for this one. Only a tagged event's
        // copy ever takes a mailbox slot, so untagged ones skip the walk.
        if (event.tag != 0)
            core.handlerThreads.WakeMailboxes(event.data);
        std::free(event.data);
    }
}

}  // namespace

// The queue hands over its events in batches, in order; the loop returns
// once the stop is requested and the queue is empty.
void dvrcore::RunMainLoop()
{
    while (eventQueue.DeliverBatch([this](const _EventParmsIn& event) { DeliverQueuedEvent(*this, event); })) {
    }
}

void dvrcore::SendDocument(const TiXmlDocument& document, uint32_t flags)
{
    const std::string text = CompactText(document);
    _EventParmsIn event = CoreDocumentEvent(text.c_str(), static_cast<uint32_t>(text.size()), flags);
    _EventParmsOut reply = BlankRecord<_EventParmsOut>();
    PluginEvent(&event, &reply);
}
