// Broadcasts: one event with sourceId 0 and a 64-byte payload reaching
// eight read-enabled plugins, each on a handler thread of its own, beside
// the bare cost of starting and detaching as many std::threads. One
// iteration ends when every plugin's Read (every thread's body) has run;
// items are plugins, so the time per item is the cost per matching plugin.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "bench_harness.h"
#include "bench_sync.h"

namespace {

constexpr int kPlugins = 8;
constexpr uint32_t kBroadcastFlags = kEventFlagCategory3;
constexpr uint32_t kBroadcastType = 0x10;

Countdown handled;

int CountingRead(void*, void*)
{
    handled.Tick();
    return 0;
}

template <typename Broadcast>
void RunBroadcasts(benchmark::State& state, Broadcast broadcast)
{
    RunBatchLoop(state, handled, kPlugins, [&broadcast] {
        broadcast();
        return true;
    });
}

void BM_Broadcast_Core(benchmark::State& state)
{
    BenchHarness harness;
    for (int plugin = 0; plugin < kPlugins; ++plugin)
        harness.AddPlugin(0x10000 * (plugin + 1), nullptr, CountingRead).info.subscriptionMasks[kBenchMaskIndex] =
            kBroadcastType;
    char payload[64] = "a broadcast for every subscribed plugin";
    RunBroadcasts(state, [&payload] {
        _EventParmsIn event = BenchEvent(0, payload, sizeof payload);
        event.flags = kBroadcastFlags;
        event.type = kBroadcastType;
        _EventParmsOut reply = BlankRecord<_EventParmsOut>();
        BenchEventEntry(&event, &reply);
    });
    // ~BenchHarness waits for the handler threads to end.
}

// Counts the threads that have finished, so that none is still running
// when the benchmark's statics go away.
std::atomic<int> referenceThreads{0};

void BM_Broadcast_ReferenceThreadStart(benchmark::State& state)
{
    PluginEntry read = CountingRead;
    RunBroadcasts(state, [read] {
        for (int plugin = 0; plugin < kPlugins; ++plugin) {
            referenceThreads.fetch_add(1);
            std::thread([read] {
                _ReadParmsIn in{};
                _ReadParmsOut out{};
                read(&in, &out);
                referenceThreads.fetch_sub(1);
            }).detach();
        }
    });
    while (referenceThreads.load() != 0)
        std::this_thread::yield();
}

}  // namespace

BENCHMARK(BM_Broadcast_Core)->Name("broadcast/core/plugins:8")->UseRealTime();
BENCHMARK(BM_Broadcast_ReferenceThreadStart)->Name("broadcast/reference/threads:8")->UseRealTime();
