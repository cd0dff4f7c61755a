// Queued events: producers calling the core's event entry with a 64-byte
// payload, delivered by the real main loop to write-enabled plugins whose
// Write does nothing, beside the reference queue of reference_queue.h.
// One iteration is one batch; it ends when the last plugin has had the
// whole batch, so the figures are end-to-end throughput.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <vector>

#include "bench_harness.h"
#include "bench_sync.h"
#include "reference_queue.h"

namespace {

constexpr int64_t kBatch = 16384;
constexpr uint32_t kPayloadSize = 64;
constexpr uint32_t kSenderId = 0x70000;

Countdown delivered;
std::atomic<int64_t> refusals{0};

int IdleWrite(void*, void*) { return 0; }
// The last plugin in the list counts, so the batch ends when every plugin has had it.
int CountingWrite(void*, void*)
{
    delivered.Tick();
    return 0;
}

std::vector<PluginEntry> PluginEntries(int plugins)
{
    std::vector<PluginEntry> entries(plugins - 1, IdleWrite);
    entries.push_back(CountingWrite);
    return entries;
}

struct Payload {
    char bytes[kPayloadSize] = "frame metadata, copied once per queued event";
};

// Runs batches until the benchmark has its time; false when one hung.
// Besides the throughput, the counter consumer_ns_per_event is the CPU
// time that the delivering thread spent per event: the cost of delivery
// itself, which the throughput hides while the producer is the slower side.
bool RunBatches(benchmark::State& state, ProducerPool& producers, int threads, std::thread& consumer)
{
    const int64_t perThread = kBatch / threads;
    const int64_t cpuBefore = ThreadCpuNanoseconds(consumer);
    if (!RunBatchLoop(state, delivered, perThread * threads, [&producers, perThread] {
            producers.Run(perThread);
            return true;
        }))
        return false;
    const int64_t events = state.iterations() * perThread * threads;
    state.counters["consumer_ns_per_event"] = double(ThreadCpuNanoseconds(consumer) - cpuBefore) / double(events);
    return true;
}

void CoreQueuedEvents(benchmark::State& state, int plugins, int threads)
{
    BenchHarness harness;
    for (PluginEntry entry : PluginEntries(plugins))
        harness.AddPlugin(0x10000 * (harness.pluginHost.plugins.size() + 1), entry).info.subscriptionMasks[kBenchMaskIndex] =
            kBenchType;
    harness.StartMainLoop();
    Payload payload;
    refusals.store(0);
    ProducerPool producers(threads, [&payload] {
        _EventParmsIn event = BenchEvent(kSenderId, payload.bytes, kPayloadSize);
        _EventParmsOut reply = BlankRecord<_EventParmsOut>();
        BenchEventEntry(&event, &reply);
        if (reply.result != kEventOk)
            refusals.fetch_add(1);
    });
    if (RunBatches(state, producers, threads, harness.mainLoopThread()) && refusals.load() != 0)
        state.SkipWithError("the core refused events");
}

void ReferenceQueuedEvents(benchmark::State& state, int plugins, int threads)
{
    ReferenceQueue queue(PluginEntries(plugins));
    Payload payload;
    ProducerPool producers(threads, [&queue, &payload] {
        queue.Send(BenchEvent(kSenderId, payload.bytes, kPayloadSize));
    });
    RunBatches(state, producers, threads, queue.consumer());
}

// Each case is registered beside its reference, so that the two run one
// after the other under the same conditions: 1 and 8 plugins from one
// producer, then the producer curve with one plugin.
const int kRegistered = [] {
    const int cases[][2] = {{1, 1}, {8, 1}, {1, 2}, {1, 4}, {1, 8}, {1, 16}};
    for (const auto& [plugins, producers] : cases) {
        const std::string args = "/plugins:" + std::to_string(plugins) + "/producers:" + std::to_string(producers);
        benchmark::RegisterBenchmark(("queued/core" + args).c_str(), CoreQueuedEvents, plugins, producers)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("queued/reference" + args).c_str(), ReferenceQueuedEvents, plugins,
                                     producers)
            ->UseRealTime();
    }
    return 0;
}();

}  // namespace
