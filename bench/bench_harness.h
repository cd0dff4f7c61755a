// The event path's own objects in the benchmark's process, wired as the
// core object wires them: the plugin host and its list, the parent link,
// the queue, the stream and handler tables, the buffer holders, the levels
// and the event bus, with plugin records whose entries are the benchmark's
// functions. The main loop and the I/O service run on threads of their own.
// Only one may exist at a time: the event function forwards to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "events/event_bus.h"
#include "events/event_queue.h"
#include "events/handler_threads.h"
#include "events/stream_table.h"
#include "ipc/parent_link.h"
#include "log/log_levels.h"
#include "log/log_sink.h"
#include "log/source_names.h"
#include "plugins/buffer_holders.h"
#include "plugins/plugin_host.h"
#include "plugins/plugin_records.h"

// The harness's event function, handed to its plugins and called by the
// benchmarks' producers: the core's event function, with the harness's bus
// in place of the core object.
extern "C" int BenchEventEntry(_EventParmsIn* in, _EventParmsOut* out);

class BenchHarness {
public:
    BenchHarness();
    ~BenchHarness();
    BenchHarness(const BenchHarness&) = delete;
    BenchHarness& operator=(const BenchHarness&) = delete;

    // A plugin record with the given entries, accepted as the loader
    // accepts one (its name among the sources); null entries stay missing.
    PLUGININFO& AddPlugin(uint32_t id, PluginEntry write, PluginEntry read = nullptr,
                          PluginEntry ioctl = nullptr);
    void StartMainLoop();
    // The thread running the main loop, to read its CPU clock.
    std::thread& mainLoopThread() { return loop_; }
    // Attaches one end of a socketpair as the ipc pipe, arms the first
    // receive and runs the I/O service on its thread.
    void AttachParent(int descriptor);
    // Any thread: what the core's stop request does to the event path.
    void RequestStop();

    int PluginEvent(_EventParmsIn* in, _EventParmsOut* out) { return eventBus.PluginEvent(in, out); }

private:
    // The console sink discards lines, like the reference loggers' null
    // sinks: the benchmarks measure routing, not a terminal.
    class DiscardingSink final : public LogSink {
    public:
        void WriteLogLine(uint32_t, int, const char*, uint32_t) override {}
    };
    // A configuration document's levels are applied; there is no core.xml
    // to save.
    class LevelsOnly final : public EventLog {
    public:
        explicit LevelsOnly(LogLevels& levels) : levels_(levels) {}
        void ApplyLevelDocument(const std::string& text) override { levels_.ApplyLevelDocument(text); }

    private:
        LogLevels& levels_;
    };

public:
    // Members in the core object's order of construction, as far as the
    // event path has them.
    LogLevels levels;
    SourceNames sourceNames;
    PluginHost pluginHost;
    boost::asio::io_context ioService;
    std::atomic<bool> stopRequested{false};
    std::atomic<bool> videoThrottled{false};
    ParentLink parentLink;
    EventQueue eventQueue{stopRequested};
    BufferHolders bufferHolders;
    StreamTable streamTable;
    HandlerThreads handlerThreads;

private:
    DiscardingSink logSink_;
    LevelsOnly eventLog_{levels};

public:
    EventBus eventBus{{eventQueue, streamTable, handlerThreads, bufferHolders, {pluginHost.plugins, pluginHost.pluginsLock}, parentLink, levels, logSink_, eventLog_, ioService, stopRequested, videoThrottled}};

private:
    std::thread loop_;
    std::thread ioThread_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
};

// The event that the queued-event benchmarks send: category 3, type 0x10.
constexpr uint32_t kBenchFlags = kEventFlagCategory3;
constexpr uint32_t kBenchType = 0x10;
constexpr int kBenchMaskIndex = 3;

_EventParmsIn BenchEvent(uint32_t sourceId, void* data, uint32_t length);
