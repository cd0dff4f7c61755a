// The event bus: the event function's dispatch (PluginEvent), the broadcasts
// and the main loop, given at construction the state that the event path
// uses and nothing else. The owner keeps that state and the bus for the
// whole run; the bus holds references to it, fixed once.
//
// Threads and locks: PluginEvent and SendDocument run on any thread;
// RunMainLoop on the main thread only (the queue's one consumer). The bus
// has no lock of its own: it takes the locks of the objects it is given
// (the queue's, the stream table's, the handler table's, the holders', the
// plugin list's, shared) briefly and one at a time, never while a plugin
// runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>

#include "dvrcore/plugin.h"
#include "events/event_queue.h"
#include "events/handler_threads.h"
#include "events/plugin_list_view.h"
#include "events/stream_table.h"
#include "ipc/parent_link.h"
#include "log/log_levels.h"
#include "log/log_sink.h"
#include "plugins/buffer_holders.h"

class TiXmlDocument;

// What the event path asks of its owner beyond the levels and the sink:
// the application of a configuration document's levels, which the owner
// follows with a save of core.xml when a level changed. The level query and
// the filter of a log line read the levels directly: they run for every log
// call of every plugin, and a filtered-out line must cost no more than the
// level query.
class EventLog {
public:
    // I/O thread: the levels of a configuration document's text (its own copy).
    virtual void ApplyLevelDocument(const std::string& text) = 0;

protected:
    ~EventLog() = default;
};

class EventBus {
public:
    // The state of the event path; every member outlives the bus.
    struct Given {
        EventQueue& eventQueue;          // the main loop's work
        StreamTable& streamTable;        // the open streams
        HandlerThreads& handlerThreads;  // broadcasts, blocked tags, mailboxes
        BufferHolders& bufferHolders;    // who holds a delivered payload
        PluginListView pluginList;       // the plugins, in list order
        ParentLink& parentLink;          // the send to the parent
        const LogLevels& levels;         // the level query and the log filter
        LogSink& logSink;                // where a log line that passes is written
        EventLog& log;                   // a configuration document's levels
        boost::asio::io_context& ioService;  // where a configuration document's levels are applied
        const std::atomic<bool>& stopRequested;
        const std::atomic<bool>& videoThrottled;
    };

    explicit EventBus(Given given) : given_(given) {}
    EventBus(const EventBus&) = delete;
    EventBus& operator=(const EventBus&) = delete;

    // The one entry of every event, on the caller's thread. Returns 0; the
    // outcome is out->result. `in` is read during the call only, except that
    // a send to the parent makes its buffer the bus's and a release may free
    // the buffer it names.
    int PluginEvent(_EventParmsIn* in, _EventParmsOut* out);
    // Main thread: the delivery of the queued events to the plugins, in
    // order, until the stop is requested and the queue is empty.
    void RunMainLoop();
    // Any thread: queues `document`'s compact text as an event of the core
    // with `flags`; refused without a word while the core stops.
    void SendDocument(const TiXmlDocument& document, uint32_t flags);

private:
    // A buffer of the bus that no holder keeps any more; see FreeSharedCopy.
    void FreeSharedCopy(void* data, bool mayHoldMailbox);
    void ReleaseHeldBuffer(void* data, uint32_t holder);
    int PassToParent(void* data, uint32_t length, uint32_t sourceId);
    int QueueEvent(_EventParmsIn& event, bool stream);
    void DeliverQueuedEvent(const _EventParmsIn& event);
    void ApplyLevelsLater(const _EventParmsIn& event);

    const Given given_;
};
