// The plugin test kit's state: the hosted plugins, what the test set, and
// everything the plugins sent. One mutex guards all of it; no lock is held
// while a plugin entry point runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dvrcore/testkit.h"
#include "faults/plugin_call.h"
#include "faults/watchdog.h"
#include "log/default_levels.h"
#include "plugins/buffer_holders.h"
#include "plugins/plugin_info.h"

// One recorded event with its own copy of the payload.
struct KitRecord {
    DvrKitEvent event{};
    _EventParmsIn original{};  // as sent, its body included; data is not kept
    std::unique_ptr<char[]> payload;
};

// One hosted plugin and where it is in its life. Set on the test's thread
// only, but for the threads' IDs (under the kit's mutex).
struct KitPlugin {
    PLUGININFO plugin;
    bool loaded = false, opened = false, closed = false, unloaded = false;
    _LoadParmsOut loadReply{};
    std::thread::id workerId, readerId;
};

struct DvrKit {
    DvrKit();

    // The kit's event function's work: answers `in` as the core would,
    // records it, and wakes waiters. kRouteBroadcast when it is an
    // accepted broadcast, which the caller may start outside the lock.
    static constexpr int kRouteBroadcast = 1;
    int Receive(const _EventParmsIn& in, _EventParmsOut& out);
    void Report(std::string line);
    // A source index's level and default, kLogLevelUnset without a slot.
    int LevelAt(uint32_t index) const;
    int DefaultLevelAt(uint32_t index) const;

    std::mutex mutex;
    std::condition_variable recorded;

    // What the plugins sent, under mutex.
    std::deque<KitRecord> events;
    size_t taken = 0;  // DvrKitNextEvent's position
    std::vector<size_t> logLines, packets;
    std::vector<size_t> queued;  // accepted for the event queue
    std::map<std::pair<int, int>, size_t> nextFrom;  // DvrKitNextEventFrom's place per kind and thread
    std::deque<DvrKitEvent> levelQueries;
    size_t queueNext = 0;        // DvrKitRunQueue's position in queued
    std::deque<std::string> reports;

    // The hosted plugins in list order (a deque: a plugin never moves).
    // Set on the test's thread only.
    std::deque<KitPlugin> plugins;
    bool loadCalled = false;
    std::atomic<bool> closing{false};  // queued events and broadcasts are refused
    std::atomic<bool> routing{false};  // the plugins' broadcasts reach the plugins
    std::string message;

    // What the core knows, set by the test.
    LogLevelArray levels;
    LogLevelArray defaults;
    std::atomic<bool> parentConnected{true};
    std::atomic<bool> throttled{false};
    std::atomic<int64_t> clock{-1};  // the core's Now when the test drives it; -1: the steady clock
    int64_t lastLowMemoryTime;       // the throttling rule's state; test's thread only
    std::atomic<int> results[kDvrKitEventKinds];
    std::string productFamily, productVersion;

    // The core's rules' state, under mutex.
    std::map<uint32_t, uint32_t> openStreams;
    std::set<uint32_t> blockedTags;
    std::set<std::thread::id> handlerThreads;  // running a broadcast's Read

    // Threads, their roles under mutex.
    std::thread::id testThread;
    std::set<std::thread::id> broadcastIds;
    std::mutex broadcastsMutex;  // never taken together with mutex
    std::vector<std::thread> broadcasts;

    // The core's fault reports: the creating thread stands for the main
    // thread, watched by a watchdog of the kit's own. Test's thread only.
    faults::ThreadKind creatorKind = faults::ThreadKind::kForeign;  // restored at the end
    std::unique_ptr<faults::Watchdog> watchdog;
    std::atomic<size_t> stalls{0};

    BufferHolders holders;
    std::vector<void*> leaked;  // reported after Unload, freed with the kit
};

// DvrKitRunQueue's bound: a plugin that answers every event with another
// would otherwise keep it going for ever.
constexpr size_t kMaxQueueRun = 100000;

// The one kit of the process, which the event function reaches.
extern std::atomic<DvrKit*> theKit;

// The fault reports' part of a kit's life: set up on the creating thread
// at the start, undone at the end.
void StartFaultReports(DvrKit& kit);
// Installs the core's crash report once per process; `colour`: the
// console's level colours.
void InstallKitCrashReport(bool colour);
void EndFaultReports(DvrKit& kit);
// The library table's record of a hosted plugin: its own library, or for
// a plugin linked into the test the object that holds its Load.
void RecordHostedLibrary(PLUGININFO& plugin);
// The first result that is not 0 (nor DVR_KIT_NOT_DELIVERED), as the
// answer of several calls.
void Combine(int& combined, int result);

// A plugin that has been loaded and not yet unloaded.
inline bool Hosted(const KitPlugin& hosted) { return hosted.loaded && !hosted.unloaded; }

// The event function handed to the plugin at Load.
int KitEventFunction(_EventParmsIn* in, _EventParmsOut* out);

// printf into a string, for report lines.
std::string KitFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The kit's non-zero-result line (see plugins/plugin_door.h): the core's
// words, reported to the test instead of logged.
struct KitReporter {
    DvrKit& kit;
    void operator()(const char* failureFormat, const char* filename, int result, int32_t error) const
    {
        kit.Report(KitFormat(failureFormat, filename, result, error));
    }
};
