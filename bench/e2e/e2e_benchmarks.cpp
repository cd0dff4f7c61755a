#include "e2e_benchmarks.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <tuple>

#include "core_run.h"
#include "references.h"
#include "samples.h"

namespace e2e {

namespace {

constexpr int kTimeoutMs = 60000;
constexpr int kCounters = kMaxCounters;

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
    return values.empty() ? 0 : values[values.size() / 2];
}

int64_t Scaled(const Options& options, int64_t work) { return options.smoke ? std::max<int64_t>(1, work / 50) : work; }

void Require(bool condition, const std::string& what)
{
    if (!condition)
        throw std::runtime_error(what);
}

struct CoreWithPlugins {
    explicit CoreWithPlugins(const Options& options)
        : tree(MakeTree(options.core, kCounters)), core(*tree)
    {
        Require(core.WaitStarted(kTimeoutMs) >= 0, "the core did not report its start");
    }
    std::unique_ptr<BenchTree> tree;
    RunningCore core;
};

uint32_t nextRun = 1;  // tells floods and broadcast runs apart

// One flood of `events` queued events from `threads` plugin threads to the
// counters that `type` selects; events a second from the flood's start to
// its last delivery.
double Flood(RunningCore& core, uint32_t type, int subscribers, int64_t events, uint32_t threads = 1)
{
    Command command{};
    command.op = Op::Flood;
    command.threads = threads;
    command.type = type;
    command.flood = nextRun++;
    command.load.count = events;
    Require(core.Send(command), "cannot send a command to the core");
    std::vector<Report> reports;
    Require(core.WaitReports(Op::Flood, size_t(subscribers) + 1, kTimeoutMs, reports),
            "a flood's deliveries did not all arrive");
    int64_t start = 0, end = 0;
    for (const Report& report : reports) {
        if (report.from == kDriverNumber) {
            Require(report.count == 0, "the core refused queued events");
            continue;
        }
        Require(report.count == events, "a counter got a wrong number of events");
        start = report.start;
        end = std::max(end, report.end);
    }
    return double(events) * 1e9 / double(end - start);
}

void Queued(const Options& options)
{
    CoreWithPlugins run(options);
    const int64_t events = Scaled(options, 200000);
    const int floods = options.smoke ? 1 : 7;
    for (int subscribers : {1, kCounters}) {
        const uint32_t type = subscribers == 1 ? kTypeOne : kTypeAll;
        Flood(run.core, type, subscribers, events);  // the first flood after a start is always slow
        std::vector<double> core, bare;
        for (int i = 0; i < floods; ++i) {
            core.push_back(Flood(run.core, type, subscribers, events) / 1e6);
            bare.push_back(BareQueueRate(subscribers, events) / 1e6);
        }
        const std::string name = "queued/subscribers:" + std::to_string(subscribers);
        Print(name, Median(core), "M/s");
        Print(name + "/bare", Median(bare), "M/s");
        PrintRatio(name, Median(core), Median(bare));
    }
}

struct NamedLoad {
    const char* name;
    Load load;
};

std::vector<NamedLoad> SocketLoads(const Options& options)
{
    return {{"10k/s", Load{10000, Scaled(options, 10000), 0, 0}},
            {"100k/s", Load{100000, Scaled(options, 100000), 0, 0}},
            {"bursts", Load{0, 0, 10, Scaled(options, 1000)}},
            {"flat-out", Load{0, 0, 1, Scaled(options, 100000)}}};
}

struct Latencies {
    int64_t p50 = 0, p99 = 0;
    double rate = 0;  // messages a second over the bursts' own time
};

Latencies FromArrivals(const std::vector<Arrival>& arrivals)
{
    Samples samples;
    samples.Reset(int64_t(arrivals.size()));
    std::vector<int64_t> first, last;
    for (const Arrival& arrival : arrivals) {
        samples.Record(arrival.arrived - arrival.stamp);
        if (arrival.burst >= first.size()) {
            first.resize(arrival.burst + 1, INT64_MAX);
            last.resize(arrival.burst + 1, 0);
        }
        first[arrival.burst] = std::min(first[arrival.burst], arrival.stamp);
        last[arrival.burst] = std::max(last[arrival.burst], arrival.arrived);
    }
    samples.Finish();
    int64_t busy = 0;
    for (size_t burst = 0; burst < first.size(); ++burst)
        busy += last[burst] - first[burst];
    return {samples.Quantile(0.5), samples.Quantile(0.99), busy > 0 ? double(arrivals.size()) * 1e9 / double(busy) : 0};
}

Latencies CoreSends(RunningCore& core, const Load& load)
{
    core.ExpectMessages(load.Messages());
    Command command{};
    command.op = Op::Sends;
    command.load = load;
    Require(core.Send(command), "cannot send a command to the core");
    std::vector<Arrival> arrivals;
    Require(core.WaitMessages(kTimeoutMs, arrivals), "sends to the parent did not all arrive");
    return FromArrivals(arrivals);
}

Latencies CoreRelay(RunningCore& core, const Load& load)
{
    Command command{};
    command.op = Op::Relay;
    command.load = load;
    Require(core.Send(command), "cannot send a command to the core");
    const int64_t start = Now();
    bool sent = true;
    Offer(load, [&](int64_t sequence, uint32_t burst) { sent = core.SendRelay(sequence, burst) && sent; });
    Require(sent, "cannot relay packets to the core");
    std::vector<Report> reports;
    Require(core.WaitReports(Op::Relay, 1, kTimeoutMs, reports), "relayed packets did not all arrive");
    Require(reports[0].count == load.Messages(), "a relayed packet was lost");
    return {reports[0].p50, reports[0].p99, double(load.Messages()) * 1e9 / double(reports[0].end - start)};
}

// p50 and p99 and the rate, as asked, of the core beside its reference,
// named <name>/p50, <name>/p50/<reference>, <name>/p50:ratio and so on.
void PrintLatencies(const std::string& name, const Latencies& core, const Latencies& bare, bool rate,
                    bool latency, const std::string& reference = "plain")
{
    if (rate) {
        Print(name + "/rate", core.rate / 1e3, "k/s");
        Print(name + "/rate/" + reference, bare.rate / 1e3, "k/s");
        PrintRatio(name + "/rate", core.rate, bare.rate);
    }
    if (!latency)
        return;
    for (auto [what, core_ns, bare_ns] : {std::tuple{"/p50", core.p50, bare.p50}, std::tuple{"/p99", core.p99, bare.p99}}) {
        Print(name + what, double(core_ns) / 1e3, "us");
        Print(name + what + "/" + reference, double(bare_ns) / 1e3, "us");
        PrintRatio(name + what, double(core_ns), double(bare_ns));
    }
}

void Sockets(const Options& options)
{
    CoreWithPlugins run(options);
    for (const NamedLoad& named : SocketLoads(options)) {
        const Latencies plain = FromArrivals(PlainSocketLoop(named.load));
        // Flat out, the latency is only how long the backlog has grown (a
        // plain send blocks instead): the rate is the figure. The plugin
        // sees no burst boundaries, so relayed bursts have no rate.
        const bool flatOut = named.load.bursts == 1, rate = named.load.perSecond == 0;
        PrintLatencies(std::string("sends/") + named.name, CoreSends(run.core, named.load), plain, rate, !flatOut);
        PrintLatencies(std::string("relay/") + named.name, CoreRelay(run.core, named.load), plain,
                       flatOut, !flatOut);
    }
}

// Nanoseconds per call of the event function, timed in the plugin.
double TimedCalls(RunningCore& core, Op op, int64_t calls)
{
    Command command{};
    command.op = op;
    command.load.count = calls;
    Require(core.Send(command), "cannot send a command to the core");
    std::vector<Report> reports;
    Require(core.WaitReports(op, 1, kTimeoutMs, reports), "timed calls did not report");
    return double(reports[0].start) / double(calls);
}

void Log(const Options& options)
{
    CoreWithPlugins run(options);
    const int repetitions = options.smoke ? 1 : 5;
    std::vector<double> query, filtered, passed;
    for (int i = 0; i < repetitions; ++i) {
        query.push_back(TimedCalls(run.core, Op::LevelQuery, Scaled(options, 1000000)));
        filtered.push_back(TimedCalls(run.core, Op::LogFiltered, Scaled(options, 1000000)));
        passed.push_back(TimedCalls(run.core, Op::LogPassed, Scaled(options, 20000)));
    }
    Print("log/level-query/bare", Median(query), "ns");
    Print("log/filtered-out", Median(filtered), "ns");
    PrintRatio("log/filtered-out", Median(filtered), Median(query));
    Print("log/passed", Median(passed), "ns");
}

Report PacedToThreads(RunningCore& core, Op op, const Load& load)
{
    Command command{};
    command.op = op;
    command.flood = nextRun++;
    command.load = load;
    Require(core.Send(command), "cannot send a command to the core");
    std::vector<Report> reports;
    Require(core.WaitReports(op, 1, kTimeoutMs, reports), "broadcasts did not all arrive");
    Require(reports[0].count == load.Messages(), "a broadcast was lost");
    return reports[0];
}

void Broadcast(const Options& options)
{
    CoreWithPlugins run(options);
    for (const NamedLoad& named : {NamedLoad{"100/s", Load{100, Scaled(options, 300), 0, 0}},
                                   NamedLoad{"1k/s", Load{1000, Scaled(options, 1000), 0, 0}}}) {
        const Report core = PacedToThreads(run.core, Op::Broadcast, named.load);
        const Report bare = PacedToThreads(run.core, Op::BareThread, named.load);
        const std::string name = std::string("broadcast/") + named.name;
        for (auto [what, core_ns, bare_ns] : {std::tuple{"/p50", core.p50, bare.p50}, std::tuple{"/p99", core.p99, bare.p99}}) {
            Print(name + what, double(core_ns) / 1e3, "us");
            Print(name + what + "/bare", double(bare_ns) / 1e3, "us");
            PrintRatio(name + what, double(core_ns), double(bare_ns));
        }
    }
}

double StartupMs(const BenchTree& tree)
{
    tree.ClearWorkDirectory();
    RunningCore core(tree);
    const int64_t nanoseconds = core.WaitStarted(kTimeoutMs);
    Require(nanoseconds >= 0, "the core did not report its start");
    return double(nanoseconds) / 1e6;
}  // the stop is not part of the figure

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

// Resident size of a fresh core after each of repeated floods.
void Resident(const Options& options)
{
    const int floods = options.smoke ? 2 : 8;
    const int64_t events = Scaled(options, 200000);
    for (uint32_t threads : {1u, 16u}) {
        CoreWithPlugins run(options);
        const double idle = double(run.core.ResidentKiB()) / 1024;
        std::vector<double> sizes;
        for (int i = 0; i < floods; ++i) {
            Flood(run.core, kTypeOne, 1, events, threads);
            sizes.push_back(double(run.core.ResidentKiB()) / 1024);
        }
        const std::string name = "resident/producers:" + std::to_string(threads);
        Print(name + "/idle", idle, "MB");
        Print(name + "/flood:1", sizes.front(), "MB");
        Print(name + "/flood:" + std::to_string(floods), sizes.back(), "MB");
        Print(name + "/growth-after-2", sizes.back() - sizes[1], "MB");
    }
}

// Queued events offered at 100k/s and in bursts of 1000, each timed from its
// send to the last subscriber's Write, beside the bare queue.
void QueuedLatency(const Options& options)
{
    CoreWithPlugins run(options);
    for (int subscribers : {1, kCounters}) {
        for (const NamedLoad& named : {NamedLoad{"100k/s", Load{100000, Scaled(options, 100000), 0, 0}},
                                       NamedLoad{"bursts", Load{0, 0, 10, Scaled(options, 1000)}}}) {
            Command command{};
            command.op = Op::TimedFlood;
            command.type = subscribers == 1 ? kTypeOne : kTypeAll;
            command.flood = nextRun++;
            command.load = named.load;
            Require(run.core.Send(command), "cannot send a command to the core");
            std::vector<Report> reports;
            Require(run.core.WaitReports(Op::TimedFlood, size_t(subscribers), kTimeoutMs, reports),
                    "timed queued events did not all arrive");
            const Report* last = &reports[0];  // the last subscriber in the list, the last to get each event
            for (const Report& report : reports)
                if (report.from > last->from)
                    last = &report;
            Latencies bare;
            BareQueueLatency(subscribers, named.load, bare.p50, bare.p99);
            PrintLatencies("queued/subscribers:" + std::to_string(subscribers) + "/" + named.name,
                           Latencies{last->p50, last->p99, 0}, bare, false, true, "bare");
        }
    }
}

}  // namespace

const std::vector<Group>& Groups()
{
    static const std::vector<Group> groups{{"queued", Queued},       {"queued-latency", QueuedLatency},
                                           {"sockets", Sockets},     {"log", Log},
                                           {"broadcast", Broadcast}, {"startup", Startup}, {"resident", Resident}};
    return groups;
}

}  // namespace e2e
