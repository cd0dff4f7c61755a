/*
 * Fills plugin records by hand and gives the main loop and the I/O service a thread each.
 * AddPlugin takes no lock on the plugin list, so plugins are added before StartMainLoop. The
 * destructor joins just the threads that were started, so a core without a parent or a running
 * loop can be destroyed too.
 */
#include "bench_core.h"

#include <sys/socket.h>

#include <cstdlib>

BenchCore::BenchCore() : dvrcore("/nonexistent/bin/core"), work_(boost::asio::make_work_guard(ioService))
{
    sourceNames.Set(kCoreSourceId, "core");
}

// The stop sequence's order: the loop drains the queue, the I/O thread ends,
// handler threads are waited for, then what is left is freed.
BenchCore::~BenchCore()
{
    RequestStop();
    if (loop_.joinable())
        loop_.join();
    // Without the guard run() could still wait on a pending receive; stop() ends it regardless.
    work_.reset();
    ioService.stop();
    if (ioThread.joinable())
        ioThread.join();
    parentLink.FreeSendQueue();
    StopHandlerThreads();
}

PLUGININFO& BenchCore::AddPlugin(uint32_t id, PluginEntry write, PluginEntry read, PluginEntry ioctl)
{
    PLUGININFO record;
    record.Write = write;
    record.Read = read;
    record.IOCTL = ioctl;
    record.info = LoadReply();
    record.info.id = id;
    record.info.writeEnabled = write != nullptr;
    record.info.readEnabled = read != nullptr;
    // Numbered by the records already present: the first is bench0.so, the next bench1.so.
    record.filename = "bench" + std::to_string(pluginHost.plugins.size()) + ".so";
    sourceNames.Set(id, record.filename);
    pluginHost.plugins.push_back(std::move(record));
    return pluginHost.plugins.back();
}

void BenchCore::StartMainLoop()
{
    loop_ = std::thread([this] { RunMainLoop(); });
}

void BenchCore::AttachParent(int descriptor)
{
    if (!parentLink.Attach(descriptor))
        std::abort();
    parentLink.StartIpcRead();
    ioThread = std::thread([this] { ioService.run(); });
}

_EventParmsIn BenchEvent(uint32_t sourceId, void* data, uint32_t length)
{
    _EventParmsIn event = EventRecord(sourceId, kBenchFlags, kBenchType);
    event.data = data;
    event.dataLength = length;
    return event;
}
