// The core object: one per process, owned by main for the whole run.
//
// The class is declared here; its operations are defined in the folder of
// the subsystem that owns them:
//   src/core     construction, Start and the stop sequence, identity and
//                capabilities, configuration reading, housekeeping
//   src/plugins  the plugin host (the list, its passes, the relay of parent
//                packets; forwarded to), the leak report
//   src/events   the event bus (EventBus), which PluginEvent forwards to
//   src/ipc      the parent link (ParentLink, its own state and lock)
//
// The log levels (LogLevels, src/log) and the status documents
// (CoreDocuments, src/documents) are objects of their own that the core
// owns and wires; its operations of theirs are the forwards below.
//
// Threads: the main thread runs Start and everything it calls in turn; the
// I/O thread runs every asynchronous completion; any thread may call what
// is marked so. No lock is held while a plugin entry point runs or a log
// line is written.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/housekeeping.h"
#include "dvrcore/plugin.h"
#include "events/event_bus.h"
#include "events/event_queue.h"
#include "events/handler_threads.h"
#include "events/stream_table.h"
#include "faults/watchdog.h"
#include "ipc/parent_link.h"
#include "log/log_filter.h"
#include "log/log_levels.h"
#include "log/log_sink.h"
#include "log/source_names.h"
#include "plugins/buffer_holders.h"
#include "plugins/plugin_host.h"
#include "plugins/plugin_info.h"
#include "documents/core_documents.h"

class StopSignals;
class TiXmlDocument;
class TiXmlElement;
class dvrcore;

// The log filter's way to the core's sink: dvrcore has no base class, so
// its virtual WriteLogLine is reached through this member of its own.
class CoreLogSink final : public LogSink {
public:
    explicit CoreLogSink(dvrcore& core) : core_(core) {}
    void WriteLogLine(uint32_t sourceId, int level, const char* text, uint32_t maxLength) override;

private:
    dvrcore& core_;
};

// The event function handed to plugins at Load; forwards to theCore.
extern "C" int CoreEventEntry(_EventParmsIn* in, _EventParmsOut* out);


class dvrcore {
public:
    explicit dvrcore(const std::string& exePath);
    virtual ~dvrcore();
    dvrcore(const dvrcore&) = delete;
    dvrcore& operator=(const dvrcore&) = delete;

    // The virtual operations, in their fixed slot order; tests override them.
    // Any thread: steady-clock nanoseconds.
    virtual int64_t Now();
    // I/O thread (the housekeeping tick): sends the memory status document.
    virtual void PublishMemoryStatus();
    // Any thread, with no lock held: the console and syslog sink of a line
    // that has passed its source's level.
    virtual void WriteLogLine(uint32_t sourceId, int level, const char* text, uint32_t maxLength);

    // --- core (src/core) ---
    // Main thread, once, before Start: takes on the parent's user and
    // capabilities and attaches the pipe (-1: none). False after a critical
    // line saying why.
    bool Initialize(int descriptor);
    // Set when Initialize failed because the parent could not be identified
    // (see core/parent_user.h); main then ends with status 1, not 2.
    bool parentUnknown = false;
    // Main thread: the start sequence, the main loop and the stop sequence;
    // returns when the core has taken itself apart.
    void Start();
    // Any thread: sets stopRequested and wakes the main loop and the
    // start-up wait; takes the queue's and the identity's lock, one at a time.
    void RequestStop();
    // Main thread, in Start before the plugins load: product.xml and core.xml.
    void ReadConfiguration();
    // I/O thread: the housekeeping timer's completion: one tick, unless the
    // stop sequence has stopped the timer.
    void OnHousekeepingTimer(const boost::system::error_code& error);
    // I/O thread: one tick (clock jumps, the heap against the limit), then
    // the timer is armed for the next.
    void Housekeeping();
    // I/O thread, from Housekeeping: sets or lifts videoThrottled and
    // announces a change.
    void UpdateThrottling(bool memoryLow);

    // --- plugins (src/plugins) ---
    // The passes of pluginHost (plugins/plugin_host.h), in Start and the
    // stop sequence on the main thread: load the plugins beside exePath
    // (false when none loaded), Open, the reader threads, Close, Unload.
    bool LoadPlugins() { return pluginHost.Load(exePath); }
    void ProvideWorkerThread(PLUGININFO& plugin) { pluginHost.ProvideWorkerThread(plugin); }
    void OpenPlugins() { pluginHost.Open(); }
    void StartReaders() { pluginHost.StartReaders(); }
    void ClosePlugins() { pluginHost.Close(); }
    void UnloadPlugins() { pluginHost.Unload(); }
    // Any thread: the buffer-holder registry, under its own lock. Remove is
    // false when `holder` did not hold `address`; the caller frees a buffer
    // whose last holder it removed.
    void AddBufferHolder(void* address, uint32_t holder) { bufferHolders.Add(address, holder); }
    bool RemoveBufferHolder(void* address, uint32_t holder) { return bufferHolders.Remove(address, holder); }
    // The destructor: logs every buffer still held (it frees none).
    void ReportLeakedBuffers() { LogLeakedBuffers(bufferHolders); }
    // Any thread: PluginHost::ForEachPlugin.
    template <typename Visit>
    void ForEachPlugin(Visit&& visit)
    {
        pluginHost.ForEachPlugin(std::forward<Visit>(visit));
    }

    // --- events (src/events) ---
    // The event bus (events/event_bus.h) does the work of these three; the
    // core gives it its queue, tables, holders, plugin list, parent link,
    // stop flags, its levels and log sink, and (coreEventLog) the
    // application and save of a configuration document's levels.
    // The one entry of every event, on the caller's thread (any thread:
    // plugins' own, handler threads, the I/O and the main thread). Returns 0;
    // the outcome is out->result. Takes the event bus's locks briefly and one
    // at a time (but for the handler table's own nesting), none while a
    // plugin runs; it waits only when a handler thread's tagged event waits
    // for its mailbox. `in` is read during the call only, except that a send
    // to the parent makes its buffer the core's and a release may free the
    // buffer it names.
    int PluginEvent(_EventParmsIn* in, _EventParmsOut* out) { return eventBus.PluginEvent(in, out); }
    // The main thread's delivery of the queued events to the plugins, in
    // order, until the stop is requested and the queue is empty. The queue's
    // only consumer; it holds the queue's lock only to take what is queued,
    // never while a plugin is called.
    void RunMainLoop() { eventBus.RunMainLoop(); }
    // Queues `document`, in its compact text, as an event of the core with
    // `flags`; any thread. The queued copy is the core's, `document` stays
    // the caller's; while the core stops the event is refused without a word.
    void SendDocument(const TiXmlDocument& document, uint32_t flags) { eventBus.SendDocument(document, flags); }
    // The I/O thread's work on a configuration document's text (its own
    // copy): a document with Delta="1" sets the levels it carries, and one
    // that changed a level rewrites core.xml in the background. No lock:
    // each level is one atomic store.
    void ApplyLogLevelDocument(const std::string& text)
    {
        if (levels.ApplyLevelDocument(text))
            WriteCoreDocument(SaveMode::InBackground);  // the I/O thread never waits for the disk
    }
    // The stop sequence's handler steps, on the main thread after the close
    // pass and before any library is unloaded: refuses every later
    // broadcast, ends every mailbox wait and waits for every handler thread
    // (HandlerThreads::StopAndWait).
    void StopHandlerThreads() { handlerThreads.StopAndWait(); }

    // --- status documents (src/documents) ---
    // Main thread, in Start after the plugins have opened: stores
    // plugins.xml and sends it; reads the parent's identity from the link.
    void WritePluginsDocument()
    {
        const auto [parentName, parentRelease] = parentLink.ParentIdentity();
        documents.WritePluginsDocument(parentName, parentRelease);
    }
    using SaveMode = CoreDocuments::SaveMode;
    // Main thread at start-up (Now), the I/O thread after a level change
    // (InBackground): stores core.xml and sends the configuration document.
    // Saves go through documents.coreSaves, in the order of the calls.
    void WriteCoreDocument(SaveMode mode = SaveMode::Now) { documents.WriteCoreDocument(mode); }

    // --- log (src/log) ---
    // Any thread, with no lock held (the event entry's caller): the log
    // branch of PluginEvent: filters a log event by its source's level and
    // writes it to the sink (WriteLogLine); true when it goes on to the queue.
    bool PassLogLine(const _EventParmsIn& event) { return ::PassLogLine(levels, logSink, event); }
    // Any thread: the entries of the level arrays (log/log_levels.h).
    int8_t LogLevelAt(uint32_t index) const { return levels.LogLevelAt(index); }
    int8_t DefaultLogLevelAt(uint32_t index) const { return levels.DefaultLogLevelAt(index); }
    bool SetLogLevel(uint32_t index, int8_t level) { return levels.SetLogLevel(index, level); }
    void ApplyDefaultLogLevel(uint32_t index, int32_t level) { levels.ApplyDefaultLogLevel(index, level); }

    // Members, in the order in which they are built (and destroyed in reverse).
    // plugins, closeOrder, pluginsLock, failedPlugins and their passes; it
    // is given the names and level arrays below, bound before they are built.
    PluginHost pluginHost;
    SourceNames sourceNames;
    boost::asio::io_context ioService;
    boost::asio::steady_timer housekeepingTimer;
    ParentLink parentLink;  // the ipc pipe, sendQueue, the receive buffer, the parent's identity
    EventQueue eventQueue{stopRequested};  // work for the main loop; owns its lock
    BufferHolders bufferHolders;
    StreamTable streamTable;        // the stream lock and openStreams
    HandlerThreads handlerThreads;  // the handler lock, blockedTags, the handler threads and their mailboxes
    // The event path's way to apply a configuration document's levels and
    // save core.xml after a change (src/core/core_event_log.cpp).
    class CoreEventLog final : public EventLog {
    public:
        explicit CoreEventLog(dvrcore& core) : core_(core) {}
        void ApplyLevelDocument(const std::string& text) override;

    private:
        dvrcore& core_;
    } coreEventLog{*this};
    // Given the members above and the flags below, bound before they are built.
    EventBus eventBus{{eventQueue, streamTable, handlerThreads, bufferHolders, {pluginHost.plugins, pluginHost.pluginsLock}, parentLink,
                       levels, logSink, coreEventLog, ioService, stopRequested, videoThrottled}};
    std::string exePath;
    std::string productFamily = "Brennokarta";
    std::string productVersion;
    bool colourConsole = true;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> pipeDisconnected{false};
    bool throttlingEnabled = true;
    std::atomic<bool> videoThrottled{false};
    int64_t lastLowMemoryTime = INT64_MAX;
    LogLevels levels;            // logLevels and defaultLogLevels
    CoreLogSink logSink{*this};  // the filter's way to WriteLogLine

    HousekeepingState housekeeping;    // I/O thread only: the tick's own state
    // plugins.xml and core.xml, with coreSaves (every save of core.xml, in order)
    CoreDocuments documents{
        {exePath, productFamily, productVersion, throttlingEnabled, levels, pluginHost.plugins, pluginHost.failedPlugins},
        [this](const TiXmlDocument& document, uint32_t flags) { SendDocument(document, flags); }};
    faults::WatchdogTimes watchdogTimes;  // the stall reports' threshold and repeat interval

    std::unique_ptr<StopSignals> signals;
    std::thread ioThread;

private:
    // The calling thread's capability sets (src/core/identity.cpp).
    void SetCapabilities(uint32_t mask);
    // The steps of Start and the stop sequence (src/core/start.cpp).
    void WaitForParentIdentity();
    void StopHousekeeping();
    void SleepAfterDisconnect();
    void StopIoThread();
};

inline void CoreLogSink::WriteLogLine(uint32_t sourceId, int level, const char* text, uint32_t maxLength)
{
    core_.WriteLogLine(sourceId, level, text, maxLength);
}

extern dvrcore* theCore;

// The built-in version, four dot-separated numbers.
const char* BuiltInVersion();
