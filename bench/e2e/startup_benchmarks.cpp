// Start-up with no plugin and with 200, beside the dlopen loop.
#include "figures.h"

#include <vector>

#include "references.h"

namespace e2e {

namespace {

double StartupMs(const BenchTree& tree)
{
    tree.ClearWorkDirectory();
    RunningCore core(tree);
    const int64_t nanoseconds = core.WaitStarted(kTimeoutMs);
    Require(nanoseconds >= 0, "the core did not report its start");
    return double(nanoseconds) / 1e6;
}  // the stop is not part of the figure

}  // namespace

void Startup(const Options& options)
{
    constexpr int kPlugins = 200;
    const BenchTree none(options.core, 0), many(options.core, kPlugins);
    std::vector<double> fixed, full, loader;
    for (int i = 0; i < (options.smoke ? 1 : 7); ++i) {
        fixed.push_back(StartupMs(none));
        full.push_back(StartupMs(many));
        loader.push_back(double(DlopenLoop(many.pluginPaths)) / 1e6);
    }
    Print("startup/plugins:0", Median(fixed), "ms");
    Print("startup/plugins:200", Median(full), "ms");
    Print("startup/plugins:200/dlopen", Median(loader), "ms");
    PrintRatio("startup/plugins:200-fixed", Median(full) - Median(fixed), Median(loader));
}

}  // namespace e2e
