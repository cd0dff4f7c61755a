// Calls of the event function from a plugin thread: log lines and the
// level query, broadcasts beside a bare thread start.
#include "figures.h"

#include <string>
#include <tuple>
#include <vector>

namespace e2e {

namespace {

// Nanoseconds per call of the event function, timed in the plugin.
double TimedCalls(RunningCore& core, Op op, int64_t calls)
{
    Command command{};
    command.op = op;
    command.load.count = calls;
    Require(core.Send(command), "cannot send a command to the core");
    std::vector<Report> reports;
    Require(core.WaitReports(op, 1, kTimeoutMs, reports), "timed calls did not report");
    // For timed calls the report's start field holds the nanoseconds taken, not a clock reading:
    // 50,000,000 over 1,000,000 calls make 50 ns a call.
    return double(reports[0].start) / double(calls);
}

}  // namespace

void Log(const Options& options)
{
    CoreWithPlugins run(options);
    const int repetitions = options.smoke ? 1 : 5;
    std::vector<double> query, filtered, passed;
    for (int i = 0; i < repetitions; ++i) {
        // The three kinds take turns within each repetition, so a slow spell of the machine does
        // not fall on one kind alone, and the median drops a single outlier.
        query.push_back(TimedCalls(run.core, Op::LevelQuery, Scaled(options, 1000000)));
        filtered.push_back(TimedCalls(run.core, Op::LogFiltered, Scaled(options, 1000000)));
        // A passed line is really written and queued, so it gets a fiftieth of the calls: 20,000,
        // or 400 in the smoke run.
        passed.push_back(TimedCalls(run.core, Op::LogPassed, Scaled(options, 20000)));
    }
    Print("log/level-query/bare", Median(query), "ns");
    Print("log/filtered-out", Median(filtered), "ns");
    PrintRatio("log/filtered-out", Median(filtered), Median(query));
    Print("log/passed", Median(passed), "ns");
}

namespace {

Report PacedToThreads(RunningCore& core, Op op, const Load& load)
{
    Command command{};
    command.op = op;
    // The reader clears its count and latencies when the run number changes, so each run needs a
    // number of its own.
    command.flood = NextRun();
    command.load = load;
    Require(core.Send(command), "cannot send a command to the core");
    std::vector<Report> reports;
    Require(core.WaitReports(op, 1, kTimeoutMs, reports), "broadcasts did not all arrive");
    Require(reports[0].count == load.Messages(), "a broadcast was lost");
    return reports[0];
}

}  // namespace

void Broadcast(const Options& options)
{
    CoreWithPlugins run(options);
    // Three seconds of messages 10 ms apart, then one second of them 1 ms apart; the smoke run
    // sends 6 and 20.
    for (const NamedLoad& named : {NamedLoad{"100/s", Load{100, Scaled(options, 300), 0, 0}},
                                   NamedLoad{"1k/s", Load{1000, Scaled(options, 1000), 0, 0}}}) {
        const Report core = PacedToThreads(run.core, Op::Broadcast, named.load);
        // The reference runs in the same core process under the same load. It starts only after
        // the broadcasts' report has come, so the two do not compete for the processor.
        const Report bare = PacedToThreads(run.core, Op::BareThread, named.load);
        const std::string name = std::string("broadcast/") + named.name;
        for (auto [what, core_ns, bare_ns] : {std::tuple{"/p50", core.p50, bare.p50}, std::tuple{"/p99", core.p99, bare.p99}}) {
            Print(name + what, double(core_ns) / 1e3, "us");
            Print(name + what + "/bare", double(bare_ns) / 1e3, "us");
            PrintRatio(name + what, double(core_ns), double(bare_ns));
        }
    }
}

}  // namespace e2e
