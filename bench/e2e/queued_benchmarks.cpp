// Queued events: their rate, their latency, the resident size over floods.
#include "figures.h"

#include <string>
#include <vector>

#include "references.h"

namespace e2e {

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
            command.flood = NextRun();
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

}  // namespace e2e
