#include "bench_harness.h"

#include <chrono>
#include <cstdlib>

#include "faults/plugin_call.h"
#include "log/core_log.h"
#include "plugins/plugin_names.h"

namespace {

BenchHarness* theHarness = nullptr;

int64_t SteadyNanoseconds()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// As the core's event function: the call is marked for the fault reports
// and nothing unwinds into a plugin's frames.
extern "C" int BenchEventEntry(_EventParmsIn* in, _EventParmsOut* out)
{
    faults::EventFunctionCall call;
    try {
        return theHarness->PluginEvent(in, out);
    } catch (...) {
        out->result = kEventNoMemory;
        return 0;
    }
}

// The core's own lines (CoreLog) go through this function; the bench
// programs do not link the core object that defines it in the process, so
// the harness does, and those lines reach its bus and its discarding sink.
extern "C" int CoreEventEntry(_EventParmsIn* in, _EventParmsOut* out) { return BenchEventEntry(in, out); }

BenchHarness::BenchHarness()
    : pluginHost({this, BenchEventEntry, SteadyNanoseconds, sourceNames, levels}),
      // A stop packet and the parent's going stop the path, as in the core.
      parentLink(ioService, {[this] { RequestStop(); }, [this] { RequestStop(); }, pluginHost}),
      work_(boost::asio::make_work_guard(ioService))
{
    theHarness = this;
    sourceNames.Set(kCoreSourceId, "core");
}

// The stop sequence's order: the loop drains the queue, the I/O thread ends,
// handler threads are waited for, then what is left is freed.
BenchHarness::~BenchHarness()
{
    RequestStop();
    if (loop_.joinable())
        loop_.join();
    work_.reset();
    ioService.stop();
    if (ioThread_.joinable())
        ioThread_.join();
    parentLink.FreeSendQueue();
    handlerThreads.StopAndWait();
    theHarness = nullptr;
}

void BenchHarness::RequestStop()
{
    stopRequested.store(true);
    eventQueue.WakeConsumer();
    parentLink.WakeIdentityWait();
}

PLUGININFO& BenchHarness::AddPlugin(uint32_t id, PluginEntry write, PluginEntry read, PluginEntry ioctl)
{
    PLUGININFO record;
    record.Write = write;
    record.Read = read;
    record.IOCTL = ioctl;
    record.info = LoadReply();
    record.info.id = id;
    record.info.writeEnabled = write != nullptr;
    record.info.readEnabled = read != nullptr;
    record.filename = "bench" + std::to_string(pluginHost.plugins.size()) + ".so";
    sourceNames.Set(id, DisplayName(record.filename));
    pluginHost.plugins.push_back(std::move(record));
    return pluginHost.plugins.back();
}

void BenchHarness::StartMainLoop()
{
    loop_ = std::thread([this] { eventBus.RunMainLoop(); });
}

void BenchHarness::AttachParent(int descriptor)
{
    if (!parentLink.Attach(descriptor))
        std::abort();
    parentLink.StartIpcRead();
    ioThread_ = std::thread([this] { ioService.run(); });
}

_EventParmsIn BenchEvent(uint32_t sourceId, void* data, uint32_t length)
{
    _EventParmsIn event = EventRecord(sourceId, kBenchFlags, kBenchType);
    event.data = data;
    event.dataLength = length;
    return event;
}
