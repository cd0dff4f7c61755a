// The real core under a steady mixed load for a given time, the way a
// recorder runs for months: queued events whose buffers the receiver keeps
// and releases, broadcasts answered by tagged events, log lines at every
// level, sends to the parent and packets relayed from it, a configuration
// document every few seconds and memory pressure that turns throttling on
// and off. The core's resident size, threads and open descriptors are
// sampled all along; at the end the load stops, everything accepted must
// have been delivered exactly once, the core must stop with status 0 and
// core.xml must hold the last levels. After the warm-up the samples may not
// grow: the slope per hour of each must stay within its bound.
//
// tools/run-soak.sh runs it; DVR_SOAK_SECONDS sets the length (default 120),
// DVR_SOAK_SAMPLES names a file for the samples (CSV), DVR_SOAK_CONSOLE one
// for the core's console.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core_process.h"
#include "event_support.h"
#include "monitor_support.h"
#include "soak_figures.h"
#include "soak_load.h"
#include "stress_support.h"

namespace dvrtest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSampleSeconds = 2;
constexpr int kPressureCycleSeconds = 90;   // throttling on at 10 s, memory freed at 15 s
constexpr int kTicksPerDocument = 20;       // a configuration document every 5 s
constexpr bool k32Bit = sizeof(void*) == 4;
// The block of each cycle is a little smaller than the one before, so that
// the allocator can place it where the last one was: a block at a new
// address costs its page map some 4 MiB of metadata, which would read as
// growth of the core. Every block stays above the largest limit (3 GiB on a
// 64-bit core; 2 GiB, in two blocks, for a 32-bit one).
std::string AllocPastLimit(int cycle)
{
    const int step = std::min(cycle, 100) * 4;
    if (k32Bit)
        return "alloc mb=" + std::to_string(1100 - step / 2) + "; alloc mb=" + std::to_string(1100 - step / 2);
    return "alloc mb=" + std::to_string(3584 - step);
}
const char* const kFreeAll = k32Bit ? "free; free" : "free";

struct SoakRun {
    InstallTree tree;
    std::string load = tree.AddPlugin("load.so", kLoadConfig);
    std::string answer = tree.AddPlugin("answer.so", AnswerConfig());
    std::string sink = tree.AddPlugin("sink.so", SinkConfig());
    CoreProcess core{tree, [] {
                         CoreOptions options;
                         options.withParent = true;
                         return options;
                     }()};

    int ticks = 0;
    int documents = 0;
    int relaysSent = 0;
    int parentPackets = 0;
    int pressureCycles = 0;  // memory blocks past the limit allocated so far
    bool allocated = false;
    int badParentPackets = 0;
    std::vector<Sample> samples;

    // Takes what the core sent to the parent, for at most `wait`.
    void Drain(Millis wait) { DrainParent(core, wait, parentPackets, badParentPackets); }

    void Tick(double elapsed)
    {
        std::string command = TickCommand();
        if (ticks % kTicksPerDocument == 0)
            command += ";" + DocumentCommand(documents++);
        const int cycle = static_cast<int>(elapsed) / kPressureCycleSeconds;
        const int second = static_cast<int>(elapsed) % kPressureCycleSeconds;
        if (second >= 10 && pressureCycles == cycle) {
            command += ";" + AllocPastLimit(pressureCycles);
            ++pressureCycles;
            allocated = true;
        }
        if (second >= 15 && allocated) {
            command += std::string(";") + kFreeAll;
            allocated = false;
        }
        SendPluginCommand(load, command);
        ++ticks;
        for (int i = 0; i < kRelaysPerTick; ++i)
            relaysSent += core.SendPacket(kRelayKind, "relay" + std::to_string(relaysSent), kSinkTarget);
    }

    void RunLoad(double seconds, std::FILE* samplesFile)
    {
        const auto start = Clock::now();
        auto nextTick = start, nextSample = start;
        for (;;) {
            const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
            if (Clock::now() >= nextSample) {
                samples.push_back(TakeSample(core.pid(), elapsed));
                const Sample& s = samples.back();
                if (samplesFile) {
                    std::fprintf(samplesFile, "%.1f,%ld,%ld,%ld\n", s.seconds, s.rssKiB, s.threads, s.descriptors);
                    std::fflush(samplesFile);
                }
                nextSample += std::chrono::seconds(kSampleSeconds);
            }
            if (elapsed >= seconds || !core.Running())
                return;
            Tick(elapsed);
            nextTick += kTick;
            Drain(std::chrono::duration_cast<Millis>(std::max(nextTick - Clock::now(), Clock::duration{})));
        }
    }

    // Every tick's command has run and each count has reached its target:
    // the load is at rest before the stop.
    bool WaitForRest()
    {
        const PluginRecord loadRecord(load);
        if (!WaitUntil([&] { return static_cast<int>(loadRecord.LinesStartingWith("result label=st ").size()) >= ticks; },
                       120s))
            return false;
        const auto deadline = Clock::now() + 120s;
        while (Clock::now() < deadline) {
            Drain(200ms);
            if (Undelivered().empty())
                return true;
        }
        return false;
    }

    // The counts that differ between sent-and-accepted and delivered.
    std::vector<std::string> Undelivered() const
    {
        return UndeliveredCounts(PluginRecord(load), PluginRecord(answer), PluginRecord(sink), parentPackets,
                                 relaysSent);
    }
};

TEST(Soak, SteadyMixedLoadDeliversEverythingOnceAndDoesNotGrow)
{
    const double seconds = SoakSeconds();
    const char* samplesPath = std::getenv("DVR_SOAK_SAMPLES");
    std::FILE* samplesFile = samplesPath ? std::fopen(samplesPath, "w") : nullptr;
    if (samplesFile)
        std::fprintf(samplesFile, "seconds,rss_kib,threads,descriptors\n");

    SoakRun run;
    ASSERT_TRUE(WaitForStart(run.core, 30s));
    ASSERT_TRUE(PluginRecord(run.answer).WaitForLine("reader tid="));
    run.RunLoad(seconds, samplesFile);
    if (samplesFile)
        std::fclose(samplesFile);
    ASSERT_TRUE(run.core.Running()) << run.core.PlainOutput().substr(0, 4000);

    const bool rested = run.WaitForRest();
    const std::vector<std::string> undelivered = run.Undelivered();
    run.core.Signal(SIGTERM);
    int status = -1;
    const auto deadline = Clock::now() + 60s;
    while (run.core.Running() && Clock::now() < deadline)
        run.Drain(20ms);
    status = run.core.WaitExit(1s);

    const PluginRecord loadRecord(run.load), answerRecord(run.answer), sinkRecord(run.sink);
    const Figures figures = SummariseSamples(run.samples, WarmUpSeconds(seconds));
    std::printf("%s", FormatReport(seconds, figures).c_str());
    std::printf("soak: %d ticks, %d configuration documents, %d relayed packets, %d packets to the parent\n",
                run.ticks, run.documents, run.relaysSent, run.parentPackets);
    for (const LoadKind& kind : kKinds)
        std::printf("soak: %s accepted %d\n", kind.label, Accepted(loadRecord, kind.label));
    std::printf("soak: tagged answers accepted %d + %d\n", Accepted(answerRecord, "ta"), Accepted(answerRecord, "tb"));
    const int throttled = Accepted(loadRecord, "st", 5);
    std::printf("soak: stream starts refused while throttled %d of %d; throttling on %d times, off %d times\n",
                throttled, run.ticks, run.core.CountOutput(kLowMemory), run.core.CountOutput(kMemoryOk));

    if (const char* consolePath = std::getenv("DVR_SOAK_CONSOLE"))
        std::ofstream(consolePath) << run.core.PlainOutput();
    EXPECT_TRUE(rested) << "the load did not come to rest";
    EXPECT_TRUE(undelivered.empty()) << testing::PrintToString(undelivered);
    ExpectCleanStop(run.core, status);
    // Nothing more arrived after the stop.
    EXPECT_EQ(run.Undelivered(), undelivered);
    EXPECT_EQ(run.badParentPackets, 0);
    ExpectEveryRelayOnce(sinkRecord, run.relaysSent);
    for (const LoadKind& kind : kKinds)
        EXPECT_EQ(Accepted(loadRecord, kind.label), run.ticks * kind.perTick) << kind.label;
    EXPECT_EQ(Accepted(loadRecord, "p"), run.ticks * kParentPerTick);
    EXPECT_EQ(Accepted(loadRecord, "st", 0) + throttled, run.ticks);
    ExpectLastLevelsInCoreXml(run.tree, run.documents);
#ifdef DVR_HAVE_TCMALLOC
    // Each memory pressure cycle turned throttling on once, and off again
    // when it had time to end.
    EXPECT_EQ(run.core.CountOutput(kLowMemory), run.pressureCycles);
    EXPECT_GT(throttled, 0);
    EXPECT_GE(run.core.CountOutput(kMemoryOk), run.pressureCycles - 1);
#else
    std::printf("soak: a core without tcmalloc counts no heap, so memory pressure is not checked\n");
#endif
    for (const std::string& failure : GrowthFailures(figures))
        ADD_FAILURE() << failure;
}

}  // namespace
}  // namespace dvrtest
