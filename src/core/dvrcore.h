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
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/generic/seq_packet_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include "dvrcore/plugin.h"
#include "events/event_queue.h"
#include "faults/watchdog.h"
#include "plugins/buffer_holders.h"
#include "plugins/plugin_info.h"
#include "xml/ordered_saves.h"

class StopSignals;
class TiXmlDocument;
class TiXmlElement;

// The event function handed to plugins at Load; forwards to theCore.
extern "C" int CoreEventEntry(_EventParmsIn* in, _EventParmsOut* out);

// Capability masks (capabilities 0 to 31): CAP_NET_ADMIN, CAP_NET_RAW and,
// during start-up only, CAP_SYS_RAWIO.
constexpr uint32_t kStartupCapabilities = 0x23000;
constexpr uint32_t kRunningCapabilities = 0x3000;

constexpr uint32_t kIpcBufferSize = 65536;

// One handler thread's one-buffer mailbox (see events/handler_threads.cpp).
struct HandlerMailbox {
    std::mutex mutex;
    std::condition_variable condition;
    void* slot = nullptr;
};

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
    bool HasSourceName(uint32_t sourceId);

    // --- events (src/events) ---
    int PluginEvent(_EventParmsIn* in, _EventParmsOut* out);
    void RunMainLoop();
    void SendDocument(const TiXmlDocument& document, uint32_t flags);
    void ApplyLogLevelDocument(const std::string& text);
    void WakeMailboxes(void* address);
    void RunHandlerThread(PluginEntry read, uint32_t length, void* copy, uint32_t tag);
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
    std::string SourceName(uint32_t sourceId);
    void SetSourceName(uint32_t sourceId, const std::string& name);
    int8_t LogLevelAt(uint32_t index) const;  // -1 for index >= kLogLevelSlots
    int8_t DefaultLogLevelAt(uint32_t index) const;

    // Members, in the order in which they are built (and destroyed in reverse).
    std::vector<PLUGININFO> plugins;
    std::vector<size_t> closeOrder;  // indexes into plugins; the list itself never moves while threads read it
    std::shared_mutex pluginsLock;   // the loader inserts under it while earlier plugins' workers may walk the list
    std::map<uint32_t, std::string> sourceNames;
    std::shared_mutex sourceNamesLock;  // the sink reads while the loader writes
    std::map<std::string, std::string> failedPlugins;
    boost::asio::io_context ioService;
    boost::asio::steady_timer housekeepingTimer;
    boost::asio::generic::seq_packet_protocol::socket ipcPipe;  // AF_UNIX, SOCK_SEQPACKET
    std::atomic<int> ipcDescriptor{-1};  // what other threads test; -1 = no pipe
    std::deque<std::pair<void*, uint32_t>> sendQueue;
    uint8_t rxBuffer[kIpcBufferSize] = {};
    uint32_t rxCount = 0;
    boost::asio::socket_base::message_flags rxFlags = 0;  // I/O thread: the pending receive's out-flags
    EventQueue eventQueue{stopRequested};  // work for the main loop; owns its lock
    std::mutex coreMutex;                  // the parent identity and the start-up wait for it
    std::condition_variable coreCondition;  // with coreMutex: the identity, or the stop
    bool identityStored = false;  // under coreMutex; ends the start-up wait
    BufferHolders bufferHolders;
    std::mutex streamLock;
    std::map<uint32_t, uint32_t> openStreams;
    std::mutex handlerLock;
    std::set<uint32_t> blockedTags;
    std::map<std::thread::id, std::unique_ptr<HandlerMailbox>> handlerThreads;
    std::condition_variable handlerThreadsDone;  // with handlerLock
    int liveHandlerThreads = 0;                 // under handlerLock
    bool handlersStopping = false;              // under handlerLock
    std::atomic<bool> mailboxesClosed{false};   // StopHandlerThreads: mailbox waits give up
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
