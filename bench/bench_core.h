// The real core in the benchmark's process: a dvrcore with hand-made plugin
// records, its main loop and I/O thread on threads of their own. Only one
// may exist at a time (the constructor sets theCore).
#pragma once

#include <cstdint>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "core/dvrcore.h"
#include "plugins/plugin_records.h"

class BenchCore : public dvrcore {
public:
    BenchCore();
    ~BenchCore() override;

    // The console sink discards lines, like the reference loggers' null
    // sinks: the benchmarks measure routing, not a terminal.
    void WriteLogLine(uint32_t, int, const char*, uint32_t) override {}

    // A plugin record with the given entries; null entries stay missing.
    PLUGININFO& AddPlugin(uint32_t id, PluginEntry write, PluginEntry read = nullptr,
                          PluginEntry ioctl = nullptr);
    void StartMainLoop();
    // The thread running the main loop, to read its CPU clock.
    std::thread& mainLoopThread() { return loop_; }
    // Attaches one end of a socketpair as the ipc pipe, arms the first
    // receive and runs the I/O service on its thread.
    void AttachParent(int descriptor);

private:
    std::thread loop_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
};

// The event that the queued-event benchmarks send: category 3, type 0x10.
constexpr uint32_t kBenchFlags = kEventFlagCategory3;
constexpr uint32_t kBenchType = 0x10;
constexpr int kBenchMaskIndex = 3;

_EventParmsIn BenchEvent(uint32_t sourceId, void* data, uint32_t length);
