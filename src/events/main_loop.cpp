// The main loop, the only consumer of the event queue: it offers each queued
// event to every plugin in list order, through Write or, for configuration
// documents, through IOCTL code 2, while the holder registry keeps the one
// shared payload alive for as long as any plugin holds it.
#include <cstdlib>
#include <deque>
#include <string>

#include <boost/asio/post.hpp>

#include "core/dvrcore.h"
#include "core/stop_signals.h"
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

// The loop takes everything queued at once, swapping the queue with its
// own empty one, and delivers it in order before it looks again: one
// hand-off of the core mutex per batch instead of one per event, so that
// producers seldom find the mutex taken. The order, and the rule that the
// loop returns only once the queue is empty after the stop, are those of
// taking one event at a time.
void dvrcore::RunMainLoop()
{
    std::deque<_EventParmsIn> batch;
    std::unique_lock<std::mutex> lock(coreMutex);
    for (;;) {
        if (eventQueue.empty()) {
            if (stopRequested.load())
                return;
            const StopSignalsBlocked idle;  // a signal goes to a thread that is not asleep
            coreCondition.wait(lock);
            continue;
        }
        batch.swap(eventQueue);
        lock.unlock();
        for (const _EventParmsIn& event : batch)
            DeliverQueuedEvent(*this, event);
        batch.clear();
        lock.lock();
    }
}

void dvrcore::SendDocument(const TiXmlDocument& document, uint32_t flags)
{
    const std::string text = CompactText(document);
    _EventParmsIn event = CoreDocumentEvent(text.c_str(), static_cast<uint32_t>(text.size()), flags);
    _EventParmsOut reply = BlankRecord<_EventParmsOut>();
    PluginEvent(&event, &reply);
}
