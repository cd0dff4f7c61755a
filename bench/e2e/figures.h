// What the end-to-end benchmark groups share: a figure printed beside its
// reference, the core started with the benchmark's plugins, a flood of
// queued events. A failure throws; main reports it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core_run.h"
#include "e2e_benchmarks.h"

namespace e2e {

constexpr int kTimeoutMs = 60000;
constexpr int kCounters = kMaxCounters;

// One line "<name> TAB <value> TAB <unit>", and "<name>:ratio" of the two.
void Print(const std::string& name, double value, const char* unit);
void PrintRatio(const std::string& name, double value, double reference);
double Median(std::vector<double> values);
// The work of a benchmark, a fiftieth of it in the smoke run.
int64_t Scaled(const Options& options, int64_t work);
void Require(bool condition, const std::string& what);
// A new number for a flood or a run of broadcasts, to tell them apart.
uint32_t NextRun();

struct CoreWithPlugins {
    explicit CoreWithPlugins(const Options& options);
    std::unique_ptr<BenchTree> tree;
    RunningCore core;
};

struct NamedLoad {
    const char* name;
    Load load;
};

struct Latencies {
    int64_t p50 = 0, p99 = 0;
    double rate = 0;  // messages a second over the bursts' own time
};

// p50 and p99 and the rate, as asked, of the core beside its reference,
// named <name>/p50, <name>/p50/<reference>, <name>/p50:ratio and so on.
void PrintLatencies(const std::string& name, const Latencies& core, const Latencies& bare, bool rate,
                    bool latency, const std::string& reference = "plain");
// A second reference of figures already printed: <name>/p50/<reference>
// and <name>/p50/<reference>:ratio, and so on.
void PrintAgainst(const std::string& name, const Latencies& core, const Latencies& other, bool rate,
                  bool latency, const std::string& reference);

// One flood of `events` queued events from `threads` plugin threads to the
// counters that `type` selects; events a second from the flood's start to
// its last delivery.
double Flood(RunningCore& core, uint32_t type, int subscribers, int64_t events, uint32_t threads = 1);

}  // namespace e2e
