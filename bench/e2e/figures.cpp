/*
 * Prints figures beside their references and drives floods of queued events through a running
 * core. Building a CoreWithPlugins returns only once the core has reported its start, so commands
 * can follow at once. Failures go through Require, whose exception leaves the group and ends the
 * whole run in main. Latencies are printed in microseconds and rates in thousands a second, while
 * ratios divide the unscaled values.
 */
#include "figures.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <tuple>

namespace e2e {

void Print(const std::string& name, double value, const char* unit)
{
    std::printf("%s\t%.6g\t%s\n", name.c_str(), value, unit);
    std::fflush(stdout);
}

void PrintRatio(const std::string& name, double value, double reference)
{
    Print(name + ":ratio", reference != 0 ? value / reference : 0, "x");
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    // Takes the upper middle of an even count: 1, 2, 3 and 4 give 3.
    return values.empty() ? 0 : values[values.size() / 2];
}

int64_t Scaled(const Options& options, int64_t work)
{
    return options.smoke ? std::max<int64_t>(1, work / 50) : work;
}

void Require(bool condition, const std::string& what)
{
    if (!condition)
        throw std::runtime_error(what);
}

CoreWithPlugins::CoreWithPlugins(const Options& options)
    : tree(MakeTree(options.core, kCounters)), core(*tree)
{
    Require(core.WaitStarted(kTimeoutMs) >= 0, "the core did not report its start");
}

uint32_t NextRun()
{
    // Starts at 1 because the plugin's countedFlood and broadcastRun start at 0: a first run
    // numbered 0 would look already begun, and its state would not be reset.
    static uint32_t next = 1;
    return next++;
}

namespace {

// `name`'s figures beside the reference's; the core's own are printed only
// when `withCore`, and the ratio is named after the reference unless it is
// the first one.
void PrintBeside(const std::string& name, const Latencies& core, const Latencies& bare, bool rate, bool latency,
                 const std::string& reference, bool withCore)
{
    // Without the core's own figures the ratio is named like <name>/rate/unblocked:ratio, so it
    // cannot collide with the <name>/rate:ratio of the first reference.
    const std::string ratioSuffix = withCore ? "" : "/" + reference;
    if (rate) {
        if (withCore)
            Print(name + "/rate", core.rate / 1e3, "k/s");
        Print(name + "/rate/" + reference, bare.rate / 1e3, "k/s");
        PrintRatio(name + "/rate" + ratioSuffix, core.rate, bare.rate);
    }
    if (!latency)
        return;
    for (auto [what, core_ns, bare_ns] : {std::tuple{"/p50", core.p50, bare.p50}, std::tuple{"/p99", core.p99, bare.p99}}) {
        if (withCore)
            Print(name + what, double(core_ns) / 1e3, "us");
        Print(name + what + "/" + reference, double(bare_ns) / 1e3, "us");
        PrintRatio(name + what + ratioSuffix, double(core_ns), double(bare_ns));
    }
}

}  // namespace

void PrintLatencies(const std::string& name, const Latencies& core, const Latencies& bare, bool rate,
                    bool latency, const std::string& reference)
{
    PrintBeside(name, core, bare, rate, latency, reference, true);
}

void PrintAgainst(const std::string& name, const Latencies& core, const Latencies& other, bool rate,
                  bool latency, const std::string& reference)
{
    PrintBeside(name, core, other, rate, latency, reference, false);
}

double Flood(RunningCore& core, uint32_t type, int subscribers, int64_t events, uint32_t threads)
{
    Command command{};
    command.op = Op::Flood;
    command.threads = threads;
    command.type = type;
    command.flood = NextRun();
    command.load.count = events;
    Require(core.Send(command), "cannot send a command to the core");
    std::vector<Report> reports;
    // Waits for one report from each subscribed counter and one from the driver, so `subscribers`
    // must match the counters that `type` selects.
    Require(core.WaitReports(Op::Flood, size_t(subscribers) + 1, kTimeoutMs, reports),
            "a flood's deliveries did not all arrive");
    int64_t start = 0, end = 0;
    for (const Report& report : reports) {
        if (report.from == kDriverNumber) {
            Require(report.count == 0, "the core refused queued events");
            continue;
        }
        Require(report.count == events, "a counter got a wrong number of events");
        // Every event carries the flood's start, so any counter's report can supply it; the end is
        // that of the slowest counter. A million events over 500,000,000 ns give 2,000,000 a
        // second.
        start = report.start;
        end = std::max(end, report.end);
    }
    return double(events) * 1e9 / double(end - start);
}

}  // namespace e2e
