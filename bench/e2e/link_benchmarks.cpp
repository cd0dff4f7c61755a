// The parent link: sends to the parent and packets relayed to a plugin.
#include "figures.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "references.h"
#include "samples.h"

namespace e2e {

namespace {

std::vector<NamedLoad> SocketLoads(const Options& options)
{
    return {{"10k/s", Load{10000, Scaled(options, 10000), 0, 0}},
            {"100k/s", Load{100000, Scaled(options, 100000), 0, 0}},
            {"bursts", Load{0, 0, 10, Scaled(options, 1000)}},
            {"flat-out", Load{0, 0, 1, Scaled(options, 100000)}}};
}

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

}  // namespace

void Sockets(const Options& options)
{
    CoreWithPlugins run(options);
    for (const NamedLoad& named : SocketLoads(options)) {
        const Latencies plain = FromArrivals(PlainSocketLoop(named.load));
        // Flat out, the latency is only how long the backlog has grown (a
        // plain send blocks instead): the rate is the figure. The plugin
        // sees no burst boundaries, so relayed bursts have no rate.
        const bool flatOut = named.load.bursts == 1, rate = named.load.perSecond == 0;
        const Latencies sends = CoreSends(run.core, named.load);
        PrintLatencies(std::string("sends/") + named.name, sends, plain, rate, !flatOut);
        // What the plain loop leaves out: the core's sends never wait for a
        // full socket, so their stamps are not held back.
        PrintAgainst(std::string("sends/") + named.name, sends, FromArrivals(UnblockedSocketLoop(named.load)), rate,
                     !flatOut, "unblocked");
        PrintLatencies(std::string("relay/") + named.name, CoreRelay(run.core, named.load), plain,
                       flatOut, !flatOut);
    }
}

}  // namespace e2e
