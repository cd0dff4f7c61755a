// Memory: the resident size of the idle core, started as its parent would
// start it, with no plugins and with 50, beside the trivial program linked
// with the same libraries that has opened the same plugin libraries. The
// figure is the counter rss_kib; the time is that of one start.
#include <benchmark/benchmark.h>

#include <chrono>

#include "launch.h"

namespace {

using namespace std::chrono_literals;

// Long enough for the first housekeeping ticks to have run.
constexpr auto kIdleTime = 500ms;

void MeasureResident(benchmark::State& state, LaunchedProcess& process, const char* readyText)
{
    if (process.WaitForOutput(readyText, 60s) < 0) {
        state.SkipWithError("the program did not report that it is ready");
        return;
    }
    process.Drain(kIdleTime);
    state.counters["rss_kib"] = static_cast<double>(process.ResidentKiB());
}

void BM_Memory_Core(benchmark::State& state, int plugins)
{
    BenchTree tree(plugins);
    for (auto _ : state) {
        LaunchedProcess core(tree.exe, {}, tree.workDir);
        MeasureResident(state, core, "successfully started core version");
    }
}

void BM_Memory_ReferenceTrivial(benchmark::State& state, int plugins)
{
    BenchTree tree(plugins);
    for (auto _ : state) {
        LaunchedProcess trivial(DVR_TRIVIAL_PROGRAM, {tree.pluginsDir}, tree.workDir);
        MeasureResident(state, trivial, "ready with");
    }
}

const int kRegistered = [] {
    for (int plugins : {0, 50}) {
        const std::string args = "/plugins:" + std::to_string(plugins);
        benchmark::RegisterBenchmark(("memory/core" + args).c_str(), BM_Memory_Core, plugins)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("memory/reference-trivial" + args).c_str(), BM_Memory_ReferenceTrivial,
                                     plugins)
            ->Iterations(1)
            ->Unit(benchmark::kMillisecond);
    }
    return 0;
}();

}  // namespace
