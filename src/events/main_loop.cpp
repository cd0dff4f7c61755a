// The main loop, the only consumer of the event queue: it offers each queued
// event to every plugin in list order, through Write or, for configuration
// documents, through IOCTL code 2, while the holder registry keeps the one
// shared payload alive for as long as any plugin holds it.
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>

#include "events/event_bus.h"
#include "plugins/deliveries.h"
#include "plugins/plugin_records.h"
#include "events/delivery_rules.h"
#include "log/core_log.h"
#include "xml/xml_document.h"

void EventBus::ApplyLevelsLater(const _EventParmsIn& event)
{
    if (event.data == nullptr || event.dataLength == 0)
        return;
    try {
        std::string text(static_cast<const char*>(event.data), event.dataLength);
        EventLog& log = given_.log;
        boost::asio::post(given_.ioService, [&log, text = std::move(text)] { log.ApplyLevelDocument(text); });
    } catch (const std::bad_alloc&) {
        CoreLog(kLogError, "out of memory: the log levels of a configuration document are not applied");
    }
}

void EventBus::DeliverQueuedEvent(const _EventParmsIn& event)
{
    BufferHolders& holders = given_.bufferHolders;
    // The loop holds the buffer for the whole delivery; a plugin's holder is
    // entered only when it keeps the buffer (see BufferHolders).
    // Throws before any plugin is called: the event stays first in the queue.
    holders.BeginDelivery(event.data, kCoreSourceId);
    const bool config = (event.flags & kEventFlagConfig) != 0;
    if (config)
        ApplyLevelsLater(event);
    const uint32_t selector = QueuedSelector(event.type);
    bool releasable = true;
    for (const PLUGININFO& plugin : given_.pluginList.plugins) {
        switch (QueuedPathOf(plugin, event, selector)) {
        case QueuedPath::kConfigIoctl: releasable &= DeliverByIoctl(holders, plugin, event); break;
        case QueuedPath::kWrite: releasable &= DeliverByWrite(holders, plugin, event); break;
        case QueuedPath::kNone: break;
        }
    }
    if (releasable && holders.EndDelivery(event.data, kCoreSourceId))
        FreeSharedCopy(event.data, event.tag != 0);
}

// The queue hands over its events in batches, in order; the loop returns
// once the stop is requested and the queue is empty. An event whose
// delivery could not begin for want of memory stays first in the queue and
// is tried again after a pause, so that nothing is lost or reordered and
// the loop does not spin while memory is short; one line per shortage.
void EventBus::RunMainLoop()
{
    bool shortOfMemory = false;
    for (;;) {
        try {
            if (!given_.eventQueue.DeliverBatch([this](const _EventParmsIn& event) { DeliverQueuedEvent(event); }))
                return;
            shortOfMemory = false;
        } catch (const std::bad_alloc&) {
            if (!shortOfMemory)
                CoreLog(kLogError, "out of memory delivering a queued event: trying again");
            shortOfMemory = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

void EventBus::SendDocument(const TiXmlDocument& document, uint32_t flags)
{
    const std::string text = CompactText(document);
    _EventParmsIn event = CoreDocumentEvent(text.c_str(), static_cast<uint32_t>(text.size()), flags);
    _EventParmsOut reply = BlankRecord<_EventParmsOut>();
    PluginEvent(&event, &reply);
}
