/*
 * Samples the call words of two watched threads from a thread of its own and logs calls that hold
 * one of them too long. A watched thread registers its word with WatchCallingThread and withdraws
 * it with StopWatching before it ends. Run wakes at a fixed period; SampleAll copies both words
 * under mutex_, then releases it while Sample compares each copy with the one before and has
 * ReportStall or ReportReturn write the line. What Sample keeps between rounds (seen, since,
 * nextReport, reported) is touched on the watchdog thread alone and needs no lock.
 */
#include "faults/watchdog.h"

#include "dvrcore/plugin.h"
#include "faults/core_thread.h"
#include "faults/library_table.h"
#include "process/contract_checks.h"

namespace faults {

namespace {

constexpr int64_t kNanosPerMilli = 1000000;
constexpr int kSamplesPerThreshold = 10;

int64_t SteadyNanos()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

// Picks the wording: these entries are logged as the stop waiting for a plugin, the others as a
// plugin being in a call. kDestructors is left out because it belongs to a plugin rejected during
// the start; kStopDestructors is its counterpart in the stop.
bool StopStep(EntryPoint entry)
{
    return entry == EntryPoint::kClose || entry == EntryPoint::kUnload || entry == EntryPoint::kJoinReader ||
           entry == EntryPoint::kJoinWorker || entry == EntryPoint::kHandlerReads ||
           entry == EntryPoint::kStopDestructors;
}

// What the stop waits for, after "the stop has waited N s for plugin x.so: ".
const char* StopWait(EntryPoint entry)
{
    switch (entry) {
    case EntryPoint::kClose: return "its Close has not returned";
    case EntryPoint::kUnload: return "its Unload has not returned";
    case EntryPoint::kJoinReader: return "its reader thread has not ended (its Read has not returned)";
    case EntryPoint::kJoinWorker: return "its worker thread has not ended (its worker IOCTL has not returned)";
    case EntryPoint::kStopDestructors: return "its library's destructors have not returned";
    // Stands for kHandlerReads, the one entry StopStep accepts that has no case above.
    default: return "a broadcast handler thread is still in its Read";
    }
}

// Where the thread is stuck, and what waits meanwhile.
struct Stall {
    const char* place;
    const char* cost;
};

Stall RunningStall(const WatchedThread& what, EntryPoint entry)
{
    // The thread's kind is tested before the entry, because a stall on the I/O thread holds up the
    // same things whichever call it is in.
    if (what.kind == ThreadKind::kIo)
        return {"on the I/O thread", "the parent link, the housekeeping and the stop signals wait"};
    if (entry == EntryPoint::kLoad || entry == EntryPoint::kOpen || entry == EntryPoint::kConstructors ||
        entry == EntryPoint::kDestructors)
        return {"on the main thread", "the start waits"};
    return {"on the main loop", "no event is delivered meanwhile"};
}

// "Load", ...; a library's constructors and destructors are no entry point.
std::string CallName(EntryPoint entry)
{
    const bool library = entry == EntryPoint::kConstructors || entry == EntryPoint::kDestructors;
    return library ? std::string("its ") + EntryName(entry) : EntryName(entry);
}

// Every plugin's library has a record unless the table was full.
std::string PluginName(uint16_t library)
{
    const std::string name = LibraryName(library);
    return name.empty() ? "(not recorded: too many libraries)" : name;
}

std::string Seconds(int64_t nanos) { return std::to_string(nanos / (1000 * kNanosPerMilli)) + " s"; }

}  // namespace

Watchdog::Watchdog(WatchdogTimes times, std::function<void(int, const std::string&)> log)
    : times_(times), log_(std::move(log))
{
}

Watchdog::~Watchdog() { Stop(); }

void Watchdog::Start(std::function<void()> onStart)
{
    thread_ = std::thread([this, onStart = std::move(onStart)] {
        CoreThread role(ThreadKind::kWatchdog);
        if (onStart)
            onStart();
        Run();
    });
}

// A second call, such as the destructor's, finds the thread no longer joinable and does nothing
// more. The join comes after mutex_ is released, because Run must take it to leave its wait and
// make the last sample.
void Watchdog::Stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void Watchdog::WatchCallingThread(int slot, WatchedThread what)
{
    std::lock_guard<std::mutex> lock(mutex_);
    watched_[slot].what = std::move(what);
    // This is the address of the caller's own thread-local record, so the method must run on the
    // thread to be watched.
    watched_[slot].word = CurrentCallWord();
}

// The thread's last word is kept, so that a call that returned just before
// is still reported as returned.
void Watchdog::StopWatching(int slot)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Watched& watched = watched_[slot];
    if (watched.word == nullptr)
        return;
    watched.lastWord = __atomic_load_n(watched.word, __ATOMIC_RELAXED);
    watched.leaving = true;
    watched.word = nullptr;
}

void Watchdog::Run()
{
    // With the defaults, min(10 s, 60 s) / 10 gives one sample a second.
    const auto period = std::min(times_.threshold, times_.repeat) / kSamplesPerThreshold;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, period, [this] { return stopping_; }))
        SampleAll(lock);
    SampleAll(lock);  // the calls that returned since the last round
}

// The words are read under the lock, so that a thread cannot end (and free
// its record) meanwhile; the reports are written without it.
void Watchdog::SampleAll(std::unique_lock<std::mutex>& lock)
{
    AssertHolds(lock, mutex_);
    uint32_t words[2];
    bool watching[2];
    for (int i = 0; i < 2; ++i) {
        Watched& watched = watched_[i];
        watching[i] = watched.word != nullptr || watched.leaving;
        words[i] = watched.word != nullptr ? __atomic_load_n(watched.word, __ATOMIC_RELAXED) : watched.lastWord;
        // Cleared once copied, so that a thread that has left is sampled a single time with its
        // last word.
        watched.leaving = false;
    }
    lock.unlock();
    const int64_t now = SteadyNanos();
    for (int i = 0; i < 2; ++i)
        if (watching[i])
            Sample(watched_[i], words[i], now);
    lock.lock();
}

// A call is one unchanged, non-idle word from sample to sample: every call
// gets a new serial number, so two calls of one entry point never look alike.
void Watchdog::Sample(Watched& watched, uint32_t word, int64_t now)
{
    if (word == watched.seen && CallEntry(word) != EntryPoint::kNone) {
        if (now >= watched.nextReport) {
            ReportStall(watched, now);
            watched.reported = true;
            // With the defaults, a call first seen at 0 s is reported by the first sample at or
            // after 10 s, and if that is at 10 s, again from 70 s and 130 s.
            watched.nextReport = now + times_.repeat.count() * kNanosPerMilli;
        }
        return;
    }
    // Must come before the fields below are overwritten, since ReportReturn takes the old call and
    // its start from them. A call that was never reported as stalled ends without a line.
    if (watched.reported)
        ReportReturn(watched, now);
    watched.seen = word;
    watched.since = now;
    watched.nextReport = now + times_.threshold.count() * kNanosPerMilli;
    watched.reported = false;
}

void Watchdog::ReportStall(const Watched& watched, int64_t now)
{
    const EntryPoint entry = CallEntry(watched.seen);
    const std::string waited = Seconds(now - watched.since);
    if (entry == EntryPoint::kHandlerReads) {
        // The word's library index is not used here: several plugins may have handler threads in
        // Read at once, so each one with a positive count gets its own line.
        for (uint16_t library = 1; library <= LibraryCount(); ++library)
            if (HandlerReads(library) > 0)
                log_(kLogWarning, "the stop has waited " + waited + " for plugin " + LibraryName(library) + ": " +
                                      StopWait(entry));
        return;
    }
    const std::string plugin = PluginName(CallLibrary(watched.seen));
    if (StopStep(entry)) {
        log_(kLogWarning, "the stop has waited " + waited + " for plugin " + plugin + ": " + StopWait(entry));
        return;
    }
    const Stall stall = RunningStall(watched.what, entry);
    std::string text = "plugin " + plugin + " has been in " + CallName(entry) + " " + stall.place + " for " +
                       waited + ": " + stall.cost;
    // Tested first because calling an empty std::function throws. It is asked anew for each
    // report, so the line tells what waits at that moment.
    const std::string behind = watched.what.waitingBehind ? watched.what.waitingBehind() : "";
    if (!behind.empty())
        text += "; " + behind + " waits";
    log_(kLogWarning, text);
}

void Watchdog::ReportReturn(const Watched& watched, int64_t now)
{
    const EntryPoint entry = CallEntry(watched.seen);
    const std::string took = Seconds(now - watched.since);
    if (entry == EntryPoint::kHandlerReads) {
        log_(kLogInfo, "the stop's wait for broadcast handler threads ended after " + took);
        return;
    }
    const std::string plugin = PluginName(CallLibrary(watched.seen));
    if (StopStep(entry))
        log_(kLogInfo, "the stop's wait for plugin " + plugin + " ended after " + took);
    else
        log_(kLogInfo, "plugin " + plugin + " returned from " + CallName(entry) + " after " + took);
}

}  // namespace faults
