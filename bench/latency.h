// What the latency benchmarks share: a fixed-size histogram that a
// receiving thread fills without allocating, senders paced against the
// clock (or in bursts), and a spinning thread whose lost CPU time shows in
// each report how noisy the machine was during the run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "bench_sync.h"

// CLOCK_MONOTONIC in nanoseconds: what senders stamp and receivers read.
int64_t NowNanoseconds();

// Receivers read the sender's stamp from the first eight bytes they get.
inline void Stamp(void* bytes) { const int64_t now = NowNanoseconds(); std::memcpy(bytes, &now, sizeof now); }
inline int64_t StampIn(const void* bytes)
{
    int64_t stamp;
    std::memcpy(&stamp, bytes, sizeof stamp);
    return stamp;
}

// Nanoseconds in log-linear buckets: 32 per power of two (within 3 %), the
// maximum exact. Record may be called from any number of threads at once.
class LatencyHistogram {
public:
    void Clear();
    void Record(int64_t nanoseconds);
    void RecordSince(int64_t stamp) { Record(NowNanoseconds() - stamp); }
    // The smallest bucket value below which the fraction `quantile` lies.
    double Quantile(double quantile) const;
    int64_t Max() const { return max_.load(); }
    uint64_t Count() const { return count_.load(); }

private:
    static constexpr int kSubBits = 5;
    static constexpr int kBuckets = (64 - kSubBits) << kSubBits;
    static int BucketOf(uint64_t value);
    static double MiddleOf(int bucket);

    std::array<std::atomic<uint64_t>, kBuckets> counts_{};
    std::atomic<uint64_t> count_{0};
    std::atomic<int64_t> max_{0};
};

// A thread at ordinary priority that spins from construction to Stop; the
// share of the wall-clock time it did not get the CPU is what other work
// on the machine took from a benchmark thread.
class SpinningThread {
public:
    SpinningThread();
    ~SpinningThread();
    // Percent of the time since construction that the thread did not run.
    double Stop();

private:
    std::atomic<bool> running_{true};
    int64_t start_;
    std::thread thread_;
    double lostPercent_ = 0;
    bool stopped_ = false;
};

// How a run offers its messages: `perSecond` messages each second for
// `seconds`, or `bursts` bursts of `burstSize` messages sent back to back with
// a pause between them. The smoke run (DVR_BENCH_SMOKE set) sends a fiftieth.
struct OfferedLoad {
    const char* name;  // "10k", "100k", "burst", ...
    int64_t perSecond;
    int64_t bursts;
    int64_t burstSize;
    int64_t seconds = 1;
    int64_t Messages() const;
};

// Runs the offered load once per iteration: `send` is called on this
// thread at the paced times (or in the bursts), `arrived` counts the
// messages the receiving side recorded into `histogram`. The report has
// p50_ns, p99_ns, p999_ns, max_ns, cpu_lost_pct and, for bursts, the rate
// in messages per second over the bursts' own time.
template <typename Send>
void RunOfferedLoad(benchmark::State& state, const OfferedLoad& load, LatencyHistogram& histogram,
                    Countdown& arrived, Send&& send);

// --- implementation of the template ---

bool PaceUntil(int64_t deadline);  // sleeps, then spins the last stretch
void PauseBetweenBursts();
void ReportLatency(benchmark::State& state, const LatencyHistogram& histogram, double cpuLostPercent);
int64_t SmokeDivisor();

template <typename Send>
void RunOfferedLoad(benchmark::State& state, const OfferedLoad& load, LatencyHistogram& histogram,
                    Countdown& arrived, Send&& send)
{
    const int64_t messages = load.Messages();
    double cpuLost = 0;
    for (auto _ : state) {
        histogram.Clear();
        SpinningThread spinner;
        int64_t busy = 0;
        if (load.perSecond > 0) {
            arrived.Arm(messages);
            const int64_t start = NowNanoseconds();
            const int64_t period = 1000000000 / load.perSecond;
            for (int64_t i = 0; i < messages; ++i) {
                PaceUntil(start + i * period);
                send();
            }
            if (!arrived.Wait()) {
                state.SkipWithError("messages did not arrive in time");
                return;
            }
            busy = NowNanoseconds() - start;
        } else {
            const int64_t size = std::max<int64_t>(1, load.burstSize / SmokeDivisor());
            for (int64_t burst = 0; burst < load.bursts; ++burst) {
                arrived.Arm(size);
                const int64_t start = NowNanoseconds();
                for (int64_t i = 0; i < size; ++i)
                    send();
                if (!arrived.Wait()) {
                    state.SkipWithError("a burst did not arrive in time");
                    return;
                }
                busy += NowNanoseconds() - start;
                PauseBetweenBursts();
            }
        }
        cpuLost = spinner.Stop();
        state.SetIterationTime(double(busy) / 1e9);
    }
    state.SetItemsProcessed(state.iterations() * messages);
    ReportLatency(state, histogram, cpuLost);
}
