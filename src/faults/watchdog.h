// The watchdog: one thread that samples the call words of the main thread
// and the I/O thread and reports a plugin entry point that has held one of
// them for the threshold (10 s), again every repeat interval (60 s) while
// the call lasts, and once when it returns. The stop's waits on a plugin
// (its Close, the end of its threads, its Unload) are reported the same way
// as steps of the stop.
//
// It only reads: it never interrupts, and what the core does is unchanged.
// A report is late by at most a tenth of the threshold.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "faults/plugin_call.h"

namespace faults {

struct WatchdogTimes {
    std::chrono::milliseconds threshold{10000};
    std::chrono::milliseconds repeat{60000};
};

// What a watched thread's stall costs while the core runs, and what may be
// waiting behind it (the I/O thread: a stop signal or packet).
struct WatchedThread {
    ThreadKind kind = ThreadKind::kMain;
    std::function<std::string()> waitingBehind;  // "" when nothing; may be empty
};

class Watchdog {
public:
    // `log(level, text)` writes one line; it is called on the watchdog thread.
    Watchdog(WatchdogTimes times, std::function<void(int, const std::string&)> log);
    ~Watchdog();  // stops the thread if still running
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Starts the thread; `onStart` runs first on it (to lower its rights).
    void Start(std::function<void()> onStart);
    // Ends and joins the thread; a call in progress is not reported further.
    void Stop();
    // The calling thread is watched from now on, until it calls StopWatching
    // (before it ends); at most the main thread and the I/O thread (slots 0, 1).
    void WatchCallingThread(int slot, WatchedThread what);
    void StopWatching(int slot);

private:
    struct Watched {
        const uint32_t* word = nullptr;  // under mutex_: the thread's record
        bool leaving = false;            // under mutex_: one last sample of lastWord is due
        uint32_t lastWord = 0;           // under mutex_
        WatchedThread what;
        uint32_t seen = 0;       // the call word of the last sample
        int64_t since = 0;       // when that call was first seen
        int64_t nextReport = 0;
        bool reported = false;
    };

    void Run();
    void SampleAll(std::unique_lock<std::mutex>& lock);
    void Sample(Watched& watched, uint32_t word, int64_t now);
    void ReportStall(const Watched& watched, int64_t now);
    void ReportReturn(const Watched& watched, int64_t now);

    const WatchdogTimes times_;
    const std::function<void(int, const std::string&)> log_;
    Watched watched_[2];
    std::mutex mutex_;  // with wake_: the sleep between samples and stopping_
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace faults
