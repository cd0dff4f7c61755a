// The stop-under-load scenario: plugins whose worker and reader threads
// flood the core with queued events, broadcasts, log lines and sends to
// the parent, a plugin whose broadcast handlers answer with tagged events,
// and a sink that receives what is queued. After the core has stopped, the
// call records tell whether every accepted event was delivered exactly
// once and whether any plugin code ran after its library was released.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core_process.h"
#include "event_support.h"

namespace dvrtest {

// Iterations per stop kind; DVR_STRESS_ITERATIONS scales the run up
// (tools/run-stress.sh).
inline int StressIterations(int normal)
{
    const char* text = std::getenv("DVR_STRESS_ITERATIONS");
    const int wanted = text ? std::atoi(text) : 0;
    return wanted > 0 ? wanted : normal;
}

// How often one result value occurs in a "values=0*40,1,3*2" list.
inline int CountOfValue(const std::string& values, int value)
{
    int count = 0;
    size_t at = 0;
    while (at < values.size()) {
        size_t end = values.find(',', at);
        if (end == std::string::npos)
            end = values.size();
        const std::string run = values.substr(at, end - at);
        const size_t star = run.find('*');
        if (std::stoi(run.substr(0, star)) == value)
            count += star == std::string::npos ? 1 : std::stoi(run.substr(star + 1));
        at = end + 1;
    }
    return count;
}

// Events with result `value` over every `events` result line of `label`.
inline int Accepted(const PluginRecord& record, const std::string& label, int value = 0)
{
    int count = 0;
    for (const std::string& line : record.LinesStartingWith("result label=" + label + " ")) {
        const std::string values = Field(line, "values");
        count += values.empty() ? Field(line, "value") == std::to_string(value) : CountOfValue(values, value);
    }
    return count;
}

constexpr int kParentPacketSize = 4000;

// One round of everything a plugin thread sends; `prefix` tells the
// worker's results from the reader's.
inline std::string FloodRound(const std::string& prefix)
{
    std::string round = "events count=40 flags=0x8 type=0x10 len=48 fill=q label=" + prefix + "q;" +
                        "events count=4 src=0 flags=0x40 type=0x1000002 tag=9 len=6 fill=b label=" + prefix + "b;" +
                        "events count=20 flags=0x40 type=0x1000002 level=25 len=24 fill=l label=" + prefix + "l;";
    for (int i = 0; i < 3; ++i)
        round += "parent len=" + std::to_string(kParentPacketSize) + " fill=p label=" + prefix + "p;";
    return round;
}

inline std::string Flood(const std::string& prefix, int rounds)
{
    std::string actions;
    for (int i = 0; i < rounds; ++i)
        actions += FloodRound(prefix);
    return actions;
}

// The three plugins of the scenario in one install tree.
struct StressPlugins {
    explicit StressPlugins(InstallTree& tree, int rounds = 100)
        : rounds(rounds),
          flood(tree.AddPlugin("flood.so", "id=0x10000\nworker=1\nread=1\nworker_actions=" + Flood("w", rounds) +
                                               "\nreader_actions=" + Flood("r", rounds) + "\n")),
          answer(tree.AddPlugin("answer.so",
                                std::string("id=0x20000\nread=1\nmask6=") + kBroadcastLogMask +
                                    "\non_broadcast=event flags=0x8 type=0x10 tag=9 len=16 fill=t label=ta;"
                                    "event flags=0x8 type=0x10 tag=9 len=16 fill=u label=tb;"
                                    "log level=25 text=answered\n")),
          sink(tree.AddPlugin("sink.so", std::string("id=0x30000\nwrite=1\nmask3=0x10\nmask6=") + kQueuedLogMask +
                                             "\n"))
    {
    }
    int rounds;
    std::string flood, answer, sink;
};

// The plugin's library was released last: no line of its code after the
// destructor's, and its threads ended before Unload.
inline void ExpectNothingRanAfterRelease(const std::string& plugin)
{
    SCOPED_TRACE(plugin);
    const std::vector<std::string> lines = PluginRecord(plugin).Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().compare(0, 5, "fini "), 0) << "last line: " << lines.back();
    const int unload = LineIndex(lines, "unload ");
    ASSERT_GE(unload, 0);
    EXPECT_LT(LineIndex(lines, "close "), unload);
    for (const char* end : {"worker-end ", "reader-end "})
        if (LineIndex(lines, end) >= 0) {
            EXPECT_LT(LineIndex(lines, end), unload) << end;
        }
}

// Every event the core accepted reached its recipient exactly once, and
// nothing it refused did.
inline void ExpectEveryAcceptedEventDeliveredOnce(const StressPlugins& plugins, CoreProcess& core)
{
    const PluginRecord flood(plugins.flood), answer(plugins.answer), sink(plugins.sink);
    EXPECT_EQ(Accepted(flood, "wq") + Accepted(flood, "rq"), sink.Count("text=qqqqqqqq"));
    EXPECT_EQ(Accepted(flood, "wl") + Accepted(flood, "rl"), sink.Count("text=llllllll"));
    EXPECT_EQ(Accepted(flood, "wb") + Accepted(flood, "rb"), answer.Count("broadcast "));
    EXPECT_EQ(Accepted(answer, "ta"), sink.Count("text=tttttttt"));
    EXPECT_EQ(Accepted(answer, "tb"), sink.Count("text=uuuuuuuu"));
    // Each accepted, or refused with 1 while stopping; nothing else, but for
    // a broadcast whose handler thread could not be started: -1, with its
    // log line. A 32-bit core runs out of room for thread stacks when some
    // hundreds of handler threads wait on their mailboxes behind a main loop
    // that a loaded machine slows down.
    for (const auto& [label, perRound] : {std::pair<const char*, int>{"wq", 40}, {"rq", 40}, {"wl", 20}, {"rl", 20},
                                          {"wb", 4}, {"rb", 4}})
        EXPECT_EQ(Accepted(flood, label, 0) + Accepted(flood, label, 1) + Accepted(flood, label, -1),
                  plugins.rounds * perRound)
            << label;
    EXPECT_EQ(Accepted(flood, "wb", -1) + Accepted(flood, "rb", -1),
              core.CountOutput("broadcast thread could not be started"));
    for (const char* label : {"wq", "rq", "wl", "rl"})
        EXPECT_EQ(Accepted(flood, label, -1), 0) << label;
}

// A clean end: status 0 (a leak, a race or a double free would have
// changed it under the sanitizers), one stop, no leak report.
inline void ExpectCleanStop(CoreProcess& core, int status)
{
    EXPECT_EQ(status, 0);
    const std::string output = core.PlainOutput();
    EXPECT_EQ(core.CountOutput("stopping core version"), 1);
    EXPECT_EQ(output.find("Sanitizer"), std::string::npos);
    EXPECT_EQ(output.find("runtime error"), std::string::npos);
    EXPECT_EQ(output.find("leaked by plugin"), std::string::npos);
}

}  // namespace dvrtest
