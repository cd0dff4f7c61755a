// Logging: LogMessage of a 60-character line, (a) filtered out by its
// source's level and (b) passed through to a subscribed plugin's Write by
// the real main loop, beside spdlog in the same program: a filtered-out
// call, and an asynchronous logger whose sink does nothing but count.
// spdlog is only there when the build found it (the native build).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "bench_harness.h"
#include "dvrcore/plugin_log.h"
#include "bench_sync.h"

#ifdef DVR_HAVE_SPDLOG
#include <spdlog/async.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>
#endif

namespace {

constexpr uint32_t kSourceId = 0x50000;
constexpr int64_t kBatch = 16384;
// The queued selector of a log line's type: bits 25 and 1.
constexpr uint32_t kLogLineMask = 0x02000002;

// Both loggers format the same 60 characters:
// "camera 2: frame 12345678 dropped after 42 ms, queue 17 of 64"
#define DVR_LINE_PRINTF "camera %d: frame %u dropped after %d ms, queue %d of %d"
#define DVR_LINE_FMT "camera {}: frame {} dropped after {} ms, queue {} of {}"
#define DVR_LINE_ARGS 2, 12345678u, 42, 17, 64

Countdown delivered;

int CountingWrite(void*, void*)
{
    delivered.Tick();
    return 0;
}

bool LineIsSixtyCharacters(benchmark::State& state)
{
    char line[128];
    if (std::snprintf(line, sizeof line, DVR_LINE_PRINTF, DVR_LINE_ARGS) == 60)
        return true;
    state.SkipWithError("the benchmark line is not 60 characters long");
    return false;
}

void BM_Log_Filtered_Core(benchmark::State& state)
{
    if (!LineIsSixtyCharacters(state))
        return;
    BenchHarness harness;
    harness.levels.SetLogLevel(DVR_SOURCE_INDEX(kSourceId), kLogWarning);
    for (auto _ : state)
        LogMessage(kSourceId, BenchEventEntry, kLogInfo, DVR_LINE_PRINTF, DVR_LINE_ARGS);
}

// The reference of the filtered row: the bare level query that a filtered
// call cannot do without.
void BM_Log_LevelQuery_Core(benchmark::State& state)
{
    BenchHarness harness;
    harness.levels.SetLogLevel(DVR_SOURCE_INDEX(kSourceId), kLogWarning);
    for (auto _ : state)
        benchmark::DoNotOptimize(QueryLogLevel(kSourceId, BenchEventEntry));
}

// One producer thread logs a batch; it ends when the plugin has had every line.
void BM_Log_PassedToWrite_Core(benchmark::State& state)
{
    BenchHarness harness;
    harness.levels.SetLogLevel(DVR_SOURCE_INDEX(kSourceId), kLogInfo);
    harness.AddPlugin(0x30000, CountingWrite).info.subscriptionMasks[6] = kLogLineMask;
    harness.StartMainLoop();
    ProducerPool producer(1, [] { LogMessage(kSourceId, BenchEventEntry, kLogInfo, DVR_LINE_PRINTF, DVR_LINE_ARGS); });
    RunBatchLoop(state, delivered, kBatch, [&producer] {
        producer.Run(kBatch);
        return true;
    });
}

#ifdef DVR_HAVE_SPDLOG

void BM_Log_Filtered_Spdlog(benchmark::State& state)
{
    auto logger = std::make_shared<spdlog::logger>("filtered", std::make_shared<spdlog::sinks::null_sink_st>());
    logger->set_level(spdlog::level::warn);
    for (auto _ : state)
        logger->info(DVR_LINE_FMT, DVR_LINE_ARGS);
}

// A null sink that counts, so that the batch can end when the last line
// has been through the logger's worker thread.
class CountingNullSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg&) override { delivered.Tick(); }
    void flush_() override {}
};

void BM_Log_Async_Spdlog(benchmark::State& state)
{
    // spdlog's default queue size and one worker thread.
    auto pool = std::make_shared<spdlog::details::thread_pool>(8192, 1);
    auto logger = std::make_shared<spdlog::async_logger>("async", std::make_shared<CountingNullSink>(), pool,
                                                         spdlog::async_overflow_policy::block);
    logger->set_level(spdlog::level::info);
    ProducerPool producer(1, [&logger] { logger->info(DVR_LINE_FMT, DVR_LINE_ARGS); });
    RunBatchLoop(state, delivered, kBatch, [&producer] {
        producer.Run(kBatch);
        return true;
    });
}

#endif

}  // namespace

BENCHMARK(BM_Log_Filtered_Core)->Name("log/filtered/core");
BENCHMARK(BM_Log_LevelQuery_Core)->Name("log/filtered/reference-query");
#ifdef DVR_HAVE_SPDLOG
BENCHMARK(BM_Log_Filtered_Spdlog)->Name("log/filtered/spdlog");
#endif
BENCHMARK(BM_Log_PassedToWrite_Core)->Name("log/passed/core")->UseRealTime();
#ifdef DVR_HAVE_SPDLOG
BENCHMARK(BM_Log_Async_Spdlog)->Name("log/passed/spdlog-async")->UseRealTime();
#endif
