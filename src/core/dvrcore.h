// The core object: one per process, owned by main for the whole run.
//
// The class is declared here; its operations are defined in the folder of
// the subsystem that owns them:
//   src/core     construction, Start and the stop sequence, identity and
//                capabilities, configuration reading, housekeeping
//   src/plugins  loading, open/close/unload, buffer holders
//   src/events   PluginEvent, handler threads, the main loop, documents
//   src/ipc      the parent link's reader and writer
//   src/log      the console and syslog sink
//   src/xml      the status documents
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/generic/seq_packet_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include "dvrcore/plugin.h"
#include "events/handler_table.h"
#include "events/stream_table.h"
#include "faults/watchdog.h"
#include "log/source_names.h"
#include "plugins/buffer_holders.h"
#include "plugins/plugin_info.h"
#include "xml/ordered_saves.h"

class StopSignals;
class TiXmlDocument;
class TiXmlElement;

// The event function handed to plugins at Load; forwards to theCore.
extern "C" int CoreEventEntry(_EventParmsIn* in, _EventParmsOut* out);

constexpr uint32_t kIpcBufferSize = 65536;

class dvrcore {
public:
    explicit dvrcore(const std::string& exePath);
    virtual ~dvrcore();
    dvrcore(const dvrcore&) = delete;
    dvrcore& operator=(const dvrcore&) = delete;

    // Steady-clock nanoseconds; virtual so that tests can move time.
    virtual int64_t Now();
    virtual void PublishMemoryStatus();
    virtual void WriteLogLine(uint32_t sourceId, int level, const char* text, uint32_t maxLength);

    // --- core (src/core) ---
    bool Initialize(int descriptor);
    void Start();
    void RequestStop();
    void ReadConfiguration();
    void SetCapabilities(uint32_t mask);
    void OnHousekeepingTimer(const boost::system::error_code& error);
    void Housekeeping();
    void UpdateThrottling(bool memoryLow);

    // --- plugins (src/plugins) ---
    bool LoadPlugins();
    void ProvideWorkerThread(PLUGININFO& plugin);
    void OpenPlugins();
    void StartReaders();
    void StartAsyncReader(PLUGININFO& plugin);
    void ClosePlugins();
    void UnloadPlugins();
    void AddBufferHolder(void* address, uint32_t holder);
    bool RemoveBufferHolder(void* address, uint32_t holder);
    void ReportLeakedBuffers();

    // --- events (src/events) ---
    // The one entry of every event, on the caller's thread (any thread:
    // plugins' own, handler threads, the I/O and the main thread). Returns 0;
    // the outcome is out->result. Takes the event bus's locks briefly and one
    // at a time (but for the handler table's own nesting), none while a
    // plugin runs; it waits only when a handler thread's tagged event waits
    // for its mailbox. `in` is read during the call only, except that a send
    // to the parent makes its buffer the core's and a release may free the
    // buffer it names.
    int PluginEvent(_EventParmsIn* in, _EventParmsOut* out);
    // The main thread's delivery of the queued events to the plugins, in
    // order, until the stop is requested and the queue is empty. The queue's
    // only consumer; it holds the queue's lock only to take what is queued,
    // never while a plugin is called.
    void RunMainLoop();
    // Queues `document`, in its compact text, as an event of the core with
    // `flags`; any thread. The queued copy is the core's, `document` stays
    // the caller's; while the core stops the event is refused without a word.
    void SendDocument(const TiXmlDocument& document, uint32_t flags);
    // The I/O thread's work on a configuration document's text (its own
    // copy): a document with Delta="1" sets the levels it carries, and one
    // that changed a level rewrites core.xml in the background. No lock:
    // each level is one atomic store.
    void ApplyLogLevelDocument(const std::string& text);
    // The stop sequence's handler steps, on the main thread after the close
    // pass and before any library is unloaded: refuses every later
    // broadcast, ends every mailbox wait and waits for every handler thread
    // (HandlerThreads::StopAndWait).
    void StopHandlerThreads();

    // --- ipc (src/ipc) ---
    void StartIpcRead();
    void OnIpcRead(const boost::system::error_code& error, std::size_t bytes);
    void HandleIpcBytes(uint32_t bytes);
    bool ReceiveWaitingIpc(std::size_t& bytes, boost::system::error_code& error);
    void DisconnectIpc();
    void QueueIpcSend(void* data, uint32_t length);
    void SendNextIpcPacket();
    void OnIpcSent(const boost::system::error_code& error, std::size_t bytes);
    void RelayIpcPacket(const uint8_t* packet, uint32_t length);
    void FreeSendQueue();

    // --- status documents (src/xml) ---
    void WritePluginsDocument();
    // Now: saved on the calling thread, after any pending save. InBackground:
    // saved by the writer thread; the caller never waits for the disk.
    enum class SaveMode { Now, InBackground };
    void WriteCoreDocument(SaveMode mode = SaveMode::Now);

    // --- log (src/log) ---
    // The log branch of PluginEvent: filters a log event by its source's
    // level and writes it to the sink; true when it goes on to the queue.
    bool PassLogLine(const _EventParmsIn& event);
    // The level arrays, read and written on any thread (atomic bytes).
    int8_t LogLevelAt(uint32_t index) const;  // -1 for index >= kLogLevelSlots
    int8_t DefaultLogLevelAt(uint32_t index) const;
    // Sets the level of source `index`; true when the entry changed (never
    // for index >= kLogLevelSlots, which has no entry).
    bool SetLogLevel(uint32_t index, int8_t level);
    // A plugin's default level from its Load reply (plugins/default_levels.h).
    void ApplyDefaultLogLevel(uint32_t index, int32_t level);

    // Members, in the order in which they are built (and destroyed in reverse).
    std::vector<PLUGININFO> plugins;
    std::vector<size_t> closeOrder;  // indexes into plugins; the list itself never moves while threads read it
    std::shared_mutex pluginsLock;   // the loader inserts under it while earlier plugins' workers may walk the list
    SourceNames sourceNames;
    std::map<std::string, std::string> failedPlugins;
    boost::asio::io_context ioService;
    boost::asio::steady_timer housekeepingTimer;
    boost::asio::generic::seq_packet_protocol::socket ipcPipe;  // AF_UNIX, SOCK_SEQPACKET
    std::atomic<int> ipcDescriptor{-1};  // what other threads test; -1 = no pipe
    std::deque<std::pair<void*, uint32_t>> sendQueue;
    uint8_t rxBuffer[kIpcBufferSize] = {};
    uint32_t rxCount = 0;
    boost::asio::socket_base::message_flags rxFlags = 0;  // I/O thread: the pending receive's out-flags
    std::mutex coreMutex;
    std::condition_variable coreCondition;
    std::deque<_EventParmsIn> eventQueue;
    bool identityStored = false;  // under coreMutex; ends the start-up wait
    BufferHolders bufferHolders;
    StreamTable streamTable;        // the stream lock and openStreams
    HandlerThreads handlerThreads;  // the handler lock, blockedTags, the handler threads and their mailboxes
    std::string exePath;
    std::string productFamily = "Brennokarta";
    std::string productVersion;
    std::string parentFilename, parentVersion;  // under coreMutex
    bool colourConsole = true;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> pipeDisconnected{false};
    bool throttlingEnabled = true;
    std::atomic<bool> videoThrottled{false};
    int64_t lastLowMemoryTime = INT64_MAX;
    uint32_t memoryLimit = 0;
    int64_t lastTickTime = 0;
    std::atomic<int8_t> logLevels[kLogLevelSlots];
    std::atomic<int8_t> defaultLogLevels[kLogLevelSlots];

    bool housekeepingStopped = false;  // I/O thread only: no tick after the stop
    OrderedSaves coreSaves;            // every save of core.xml, in order
    faults::WatchdogTimes watchdogTimes;  // the stall reports' threshold and repeat interval

    std::unique_ptr<StopSignals> signals;
    std::thread ioThread;

private:
    void WaitForParentIdentity();
    void StopHousekeeping();
    void SleepAfterDisconnect();
    void StopIoThread();
};

extern dvrcore* theCore;

// The built-in version, four dot-separated numbers.
const char* BuiltInVersion();
