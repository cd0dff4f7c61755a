// The core's fault reports in the kit's process, from the core's own code:
// the crash report, installed once, and a watchdog of each kit's own over
// the thread that created it, which stands for the core's main thread.
#include <cstdio>
#include <mutex>

#include "dvrcore/plugin.h"
#include "faults/crash_reporter.h"
#include "faults/library_table.h"
#include "testkit/kit.h"

namespace {

// The line goes to standard error as well, so that a test's output shows
// it where the core's log would.
void StartWatchdog(DvrKit& kit, faults::WatchdogTimes times)
{
    DvrKit* watched = &kit;
    kit.watchdog.reset(new faults::Watchdog(times, [watched](int level, const std::string& line) {
        if (level == kLogWarning)
            watched->stalls.fetch_add(1);
        std::fprintf(stderr, "dvrkit: %s\n", line.c_str());
        watched->Report(line);
    }));
    kit.watchdog->Start(nullptr);
    faults::WatchedThread main;
    main.kind = faults::ThreadKind::kMain;
    kit.watchdog->WatchCallingThread(0, main);
}

void StopWatchdog(DvrKit& kit)
{
    if (kit.watchdog == nullptr)
        return;
    kit.watchdog->StopWatching(0);
    kit.watchdog->Stop();
    kit.watchdog.reset();
}

}  // namespace

void InstallKitCrashReport(bool colour)
{
    static std::once_flag installed;
    std::call_once(installed, [colour] {
        faults::InstallCrashReporter(colour);
        // Under a sanitizer the reporter records nothing; the watchdog
        // still names the libraries.
        faults::RecordLoadedObjects();
    });
}

void StartFaultReports(DvrKit& kit)
{
    InstallKitCrashReport(true);
    kit.creatorKind = faults::tFaultState.kind;
    faults::tFaultState.kind = faults::ThreadKind::kMain;
    StartWatchdog(kit, faults::WatchdogTimes{});
}

void EndFaultReports(DvrKit& kit)
{
    StopWatchdog(kit);
    if (std::this_thread::get_id() == kit.testThread)
        faults::tFaultState.kind = kit.creatorKind;
}

void RecordHostedLibrary(PLUGININFO& plugin)
{
    if (plugin.handle != nullptr) {
        plugin.library = faults::RecordPlugin(plugin.handle, faults::ReservePlugin(plugin.filename));
        return;
    }
    faults::RecordLoadedObjects();  // the test's own objects, loaded since
    plugin.library = faults::FindLibrary(reinterpret_cast<uintptr_t>(plugin.Load));
}

extern "C" {

void DvrKitSetTimeLimit(DvrKit* kit, int thresholdMs, int repeatMs)
{
    if (thresholdMs <= 0 || repeatMs <= 0)
        return;
    StopWatchdog(*kit);
    faults::WatchdogTimes times;
    times.threshold = std::chrono::milliseconds(thresholdMs);
    times.repeat = std::chrono::milliseconds(repeatMs);
    StartWatchdog(*kit, times);
}

size_t DvrKitStallCount(DvrKit* kit) { return kit->stalls.load(); }

}  // extern "C"
