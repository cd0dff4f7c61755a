// The core stopped again and again while its plugins flood it from every
// kind of thread: by a signal, by a stop packet and by the parent going
// away, each at a different point of the flood. Every run must end on its
// own with status 0 (under the sanitizers: no race, no leak, no double
// free), deliver every event it accepted exactly once, and release no
// library while one of its threads still runs. The stop point is spread
// over the flood by the iteration number, so the runs are repeatable.
#include <signal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_process.h"
#include "event_support.h"
#include "monitor_support.h"
#include "stress_support.h"

namespace dvrtest {
namespace {

// Deliveries to the sink before the stop: from none (right after the start)
// to the middle of the flood.
int DeliveriesBeforeStop(int iteration) { return (iteration * 211) % 1500; }

CoreOptions StressOptions()
{
    CoreOptions options;
    options.withParent = true;
    return options;
}

struct StressRun {
    explicit StressRun(int iteration) : iteration(iteration), core(tree, StressOptions()) {}

    // Waits for the start and for the point of the flood where this run stops.
    void ReachStopPoint()
    {
        ASSERT_TRUE(WaitForStart(core));
        const PluginRecord sink(plugins.sink);
        const int deliveries = DeliveriesBeforeStop(iteration);
        // A flood that ends sooner is no failure: the run then stops after it.
        WaitUntil([&] { return sink.Count("write ") >= deliveries; }, 20s);
    }

    // Takes what the core sends to the parent until the core has exited;
    // every packet must arrive whole. Returns the exit status (-1: a hang).
    int DrainUntilExit(Millis timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string packet;
        while (core.Running() && std::chrono::steady_clock::now() < deadline) {
            if (core.parentFd() < 0 || core.ParentClosed()) {
                std::this_thread::sleep_for(5ms);
            } else if (core.ReceivePacket(packet, 20ms)) {
                EXPECT_EQ(packet, std::string(kParentPacketSize, 'p'));
                ++packetsReceived;
            }
        }
        return core.WaitExit(1s);
    }

    void Check(int status)
    {
        SCOPED_TRACE("iteration " + std::to_string(iteration));
        ExpectCleanStop(core, status);
        for (const std::string& plugin : {plugins.flood, plugins.answer, plugins.sink})
            ExpectNothingRanAfterRelease(plugin);
        ExpectEveryAcceptedEventDeliveredOnce(plugins, core);
        const PluginRecord flood(plugins.flood);
        EXPECT_LE(packetsReceived, Accepted(flood, "wp") + Accepted(flood, "rp"));
    }

    int iteration;
    InstallTree tree;
    StressPlugins plugins{tree};
    CoreProcess core;
    int packetsReceived = 0;
};

TEST(StressStop, SignalDuringTheFlood)
{
    const int signals[] = {SIGTERM, SIGINT, SIGQUIT};
    const int iterations = StressIterations(20);
    for (int i = 0; i < iterations; ++i) {
        StressRun run(i);
        ASSERT_NO_FATAL_FAILURE(run.ReachStopPoint());
        run.core.Signal(signals[i % 3]);
        run.Check(run.DrainUntilExit(60s));
        if (HasFailure())
            break;
    }
}

TEST(StressStop, StopPacketDuringTheFlood)
{
    const int iterations = StressIterations(20);
    for (int i = 0; i < iterations; ++i) {
        StressRun run(i);
        ASSERT_NO_FATAL_FAILURE(run.ReachStopPoint());
        ASSERT_TRUE(run.core.SendPacket(8));
        run.Check(run.DrainUntilExit(60s));
        if (HasFailure())
            break;
    }
}

// After the parent has gone the core waits a minute before it closes its
// plugins, so these runs go side by side, up to 20 at a time: the stop
// under load is the disconnect itself, with sends in flight and queued.
TEST(StressStop, ParentGoneDuringTheFlood)
{
    const int kSideBySide = 20;
    const int iterations = StressIterations(10);
    for (int first = 0; first < iterations && !HasFailure(); first += kSideBySide) {
        std::vector<std::unique_ptr<StressRun>> runs;
        for (int i = first; i < std::min(iterations, first + kSideBySide); ++i) {
            runs.push_back(std::make_unique<StressRun>(i));
            ASSERT_NO_FATAL_FAILURE(runs.back()->ReachStopPoint());
        }
        for (auto& run : runs)
            run->core.CloseParent();
        for (auto& run : runs) {
            run->Check(run->core.WaitExit(150s));
            EXPECT_EQ(run->core.CountOutput("korvad ipc pipe disconnected"), 1);
        }
    }
}

}  // namespace
}  // namespace dvrtest
