// Start-up: the time from exec of the real core to its line "successfully
// started core version ..." on its terminal, with 200 tiny plugins and with
// none (the fixed cost of a start), beside a loop of dlopen and dlsym of the
// same 200 libraries in one process, and the fixed cost beside the start of
// a trivial program linked with the same libraries. Times are per run, taken by hand.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <chrono>
#include <vector>

#include "launch.h"

namespace {

using namespace std::chrono_literals;

constexpr int kPlugins = 200;
const char* const kStartedLine = "successfully started core version";
const char* const kEntryPoints[] = {"Load", "Unload", "Open", "Close", "Read", "Write", "Seek", "IOCTL"};

void BM_Startup_Core(benchmark::State& state, int plugins)
{
    BenchTree tree(plugins);
    for (auto _ : state) {
        tree.ClearWorkDirectory();
        LaunchedProcess core(tree.exe, {}, tree.workDir);
        int64_t nanoseconds = core.WaitForOutput(kStartedLine, 60s);
        if (nanoseconds < 0) {
            state.SkipWithError("the core did not report its start");
            return;
        }
        state.SetIterationTime(nanoseconds / 1e9);
    }  // the stop is not part of the figure
}

// The fixed cost's reference: the trivial program, linked with the core's
// libraries, from exec to its first line on the same kind of terminal.
void BM_Startup_ReferenceTrivial(benchmark::State& state)
{
    BenchTree tree(0);
    for (auto _ : state) {
        LaunchedProcess trivial(DVR_TRIVIAL_PROGRAM, {}, tree.workDir);
        int64_t nanoseconds = trivial.WaitForOutput("ready with", 60s);
        if (nanoseconds < 0) {
            state.SkipWithError("the trivial program did not start");
            return;
        }
        state.SetIterationTime(nanoseconds / 1e9);
    }
}

// The loader's share of a start: open every library with every symbol bound
// at once, as the core opens plugins, and look up the eight entry points.
void BM_Startup_ReferenceDlopen(benchmark::State& state)
{
    BenchTree tree(kPlugins);
    std::vector<void*> handles;
    for (auto _ : state) {
        const int64_t start = MonotonicNanoseconds();
        for (const std::string& path : tree.pluginPaths) {
            void* handle = dlopen(path.c_str(), RTLD_NOW);
            if (handle == nullptr) {
                state.SkipWithError(dlerror());
                return;
            }
            for (const char* name : kEntryPoints)
                benchmark::DoNotOptimize(dlsym(handle, name));
            handles.push_back(handle);
        }
        state.SetIterationTime((MonotonicNanoseconds() - start) / 1e9);
        for (void* handle : handles)
            dlclose(handle);
        handles.clear();
    }
}

const int kRegistered = [] {
    benchmark::RegisterBenchmark("startup/core/plugins:200", BM_Startup_Core, kPlugins)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("startup/core/plugins:0", BM_Startup_Core, 0)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("startup/reference-trivial/plugins:0", BM_Startup_ReferenceTrivial)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("startup/reference-dlopen/plugins:200", BM_Startup_ReferenceDlopen)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    return 0;
}();

}  // namespace
