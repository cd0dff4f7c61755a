// The start sequence, the main loop's place in it, and the stop sequence.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "process/capabilities.h"
#include "core/dvrcore.h"
#include "core/stop_signals.h"
#include "faults/core_thread.h"
#include "faults/crash_ledger.h"
#include "faults/crash_reporter.h"
#include "faults/library_table.h"
#include "faults/stop_notice.h"
#include "log/core_log.h"

namespace {
constexpr auto kIdentityWait = std::chrono::seconds(10);
constexpr time_t kDisconnectDelaySeconds = 60;

void LogWatchdogLine(int level, const std::string& text) { CoreLog(level, "%s", text.c_str()); }
}  // namespace

void dvrcore::Start()
{
    productVersion = BuiltInVersion();
    ReadConfiguration();
    faults::InstallCrashReporter(colourConsole);
    faults::OpenCrashLedger(LogWatchdogLine);  // its history decides which plugins load
    faults::CoreThread mainThread(faults::ThreadKind::kMain);

    // Any thread may take a stop signal; it reaches RequestStop on the I/O
    // thread (see core/stop_signals.h).
    signals = std::make_unique<StopSignals>(ioService, [this] { RequestStop(); });

    // Started before the loading so that a slow Load or Open is reported; it
    // lowers its own capabilities to the running set first.
    faults::Watchdog watchdog(watchdogTimes, LogWatchdogLine);
    watchdog.WatchCallingThread(0, {faults::ThreadKind::kMain, nullptr});
    {
        // The watchdog inherits the mask: it sleeps in waits of its own.
        const StopSignalsBlocked watchdogMask;
        watchdog.Start(KeepOnlyRunningCapabilities);
    }

    LoadPlugins();
    if (parentLink.Connected())
        parentLink.StartIpcRead();

    // The guard keeps the I/O thread serving posted work (documents, sends)
    // until the stop sequence ends it, even when nothing else is pending.
    auto work = boost::asio::make_work_guard(ioService);
    ioThread = std::thread([this, &watchdog] {
        faults::CoreThread thread(faults::ThreadKind::kIo);
        // A stop that waits behind a stuck relay is named in its report.
        watchdog.WatchCallingThread(1, {faults::ThreadKind::kIo, [this] {
                                            return stopRequested.load() ? std::string()
                                                                        : faults::WaitingStop(parentLink.Descriptor());
                                        }});
        ioService.run();
        watchdog.StopWatching(1);
    });

    if (parentLink.Connected())
        WaitForParentIdentity();

    OpenPlugins();
    WritePluginsDocument();
    if (getuid() != 0)
        SetCapabilities(kRunningCapabilities);
    StartReaders();
    boost::asio::post(ioService, [this] {
        housekeepingTimer.async_wait([this](const boost::system::error_code& e) { OnHousekeepingTimer(e); });
    });
    WriteCoreDocument();
    CoreLog(kLogInfo, "successfully started core version %s", productVersion.c_str());
    boost::asio::steady_timer stableRun(ioService, std::chrono::seconds(faults::StableSeconds()));
    stableRun.async_wait([](const boost::system::error_code& e) {
        if (!e)
            faults::MarkRunStable();
    });

    RunMainLoop();

    CoreLog(kLogInfo, "stopping core version %s...", productVersion.c_str());
    StopHousekeeping();
    if (pipeDisconnected.load())
        SleepAfterDisconnect();
    ClosePlugins();  // broadcasts still reach every read-enabled plugin
    {
        faults::PluginCall wait(faults::kNoLibrary, faults::EntryPoint::kHandlerReads);
        StopHandlerThreads();
    }
    work.reset();
    StopIoThread();
    documents.coreSaves.WaitUntilSaved();  // the last level change reaches the disk before the exit
    parentLink.FreeSendQueue();
    UnloadPlugins();
    faults::MarkRunStable();  // a clean stop, however short the run
    watchdog.Stop();
    signals.reset();
}

// Waits for the parent's identity packet, at most 10 s on the wall clock. It
// ends on the identity (also one stored before the wait began) or a stop
// request, never on an unrelated notification such as a queued log line.
void dvrcore::WaitForParentIdentity()
{
    const StopSignalsBlocked longWait;
    parentLink.WaitForParentIdentity(std::chrono::system_clock::now() + kIdentityWait, stopRequested);
}

// The cancel runs on the I/O thread, so it cannot slip between a tick and the
// tick's re-arm; the flag also stops a tick whose expiry was already queued.
void dvrcore::StopHousekeeping()
{
    std::promise<void> done;
    boost::asio::post(ioService, [this, &done] {
        housekeeping.stopped = true;
        housekeepingTimer.cancel();
        done.set_value();
    });
    done.get_future().wait();
}

// Gives the parent's watchdogs time to expire before the plugins close.
void dvrcore::SleepAfterDisconnect()
{
    timespec remaining{kDisconnectDelaySeconds, 0};
    while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
    }
}

void dvrcore::StopIoThread()
{
    ioService.stop();
    if (ioThread.joinable())
        ioThread.join();
}
