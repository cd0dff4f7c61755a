/*
 * Turns nanosecond stamps into latency figures and paces the senders that produce them. Receivers
 * record into atomic buckets, and quantiles are read back as bucket middles capped by the exact
 * maximum. Pacing and stamps use the same monotonic clock. A run clears the histogram, starts the
 * spinning thread, paces its sends, waits for the arrivals and stops the spinner before reporting.
 */
#include "latency.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>

int64_t NowNanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Must not overlap with Record, since the parts are reset one after another.
void LatencyHistogram::Clear()
{
    for (auto& count : counts_)
        count.store(0, std::memory_order_relaxed);
    count_.store(0);
    max_.store(0);
}

int LatencyHistogram::BucketOf(uint64_t value)
{
    if (value < (1u << kSubBits))
        return int(value);
    // The highest set bit picks the group, the five bits below it the slot. For 100, `top` is 6,
    // `group` 2 and `sub` 18, giving bucket 2 * 32 + 18 = 82.
    const int top = 63 - __builtin_clzll(value);  // >= kSubBits
    const int group = top - kSubBits + 1;
    const int sub = int(value >> (top - kSubBits)) & ((1 << kSubBits) - 1);
    return std::min((group << kSubBits) + sub, kBuckets - 1);
}

double LatencyHistogram::MiddleOf(int bucket)
{
    if (bucket < (1 << kSubBits))
        return bucket;
    const int group = bucket >> kSubBits;
    const int sub = bucket & ((1 << kSubBits) - 1);
    // Reverses BucketOf: bucket 82 starts at (32 + 18) * 2 = 100 and is 2 wide, so its middle is
    // 101.
    const double low = double((1 << kSubBits) + sub) * double(uint64_t(1) << (group - 1));
    return low + double(uint64_t(1) << (group - 1)) / 2;
}

void LatencyHistogram::Record(int64_t nanoseconds)
{
    const uint64_t value = nanoseconds < 0 ? 0 : uint64_t(nanoseconds);
    counts_[BucketOf(value)].fetch_add(1, std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
    int64_t max = max_.load(std::memory_order_relaxed);
    // A failed exchange reloads `max`, so the loop ends once another thread has stored a value at
    // least as large.
    while (int64_t(value) > max && !max_.compare_exchange_weak(max, int64_t(value)))
    {
    }
}

double LatencyHistogram::Quantile(double quantile) const
{
    const uint64_t total = count_.load();
    if (total == 0)
        return 0;
    const double wanted = quantile * double(total);
    uint64_t seen = 0;
    for (int bucket = 0; bucket < kBuckets; ++bucket) {
        seen += counts_[bucket].load(std::memory_order_relaxed);
        // A middle can exceed everything recorded: a lone 100 would read as 101 without the cap.
        if (double(seen) >= wanted)
            return std::min(MiddleOf(bucket), double(max_.load()));
    }
    return double(max_.load());
}

namespace {

int64_t ThreadCpuNow()
{
    timespec used{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return int64_t(used.tv_sec) * 1000000000 + used.tv_nsec;
}

}  // namespace

SpinningThread::SpinningThread() : start_(NowNanoseconds())
{
    // Started in the body because members declared after `thread_` are not yet initialized when it
    // is.
    thread_ = std::thread([this] {
        const int64_t cpuStart = ThreadCpuNow();
        const int64_t wallStart = NowNanoseconds();
        while (running_.load(std::memory_order_relaxed)) {
        }
        const double wall = double(NowNanoseconds() - wallStart);
        const double cpu = double(ThreadCpuNow() - cpuStart);
        // Stop reads this only after the join, so it needs no lock.
        lostPercent_ = wall > 0 ? std::max(0.0, 100.0 * (1.0 - cpu / wall)) : 0;
    });
}

SpinningThread::~SpinningThread() { Stop(); }

double SpinningThread::Stop()
{
    // The destructor calls Stop again; the flag prevents a second join.
    if (!stopped_) {
        stopped_ = true;
        running_.store(false);
        thread_.join();
    }
    return lostPercent_;
}

bool PaceUntil(int64_t deadline)
{
    // A sleep ends up to tens of microseconds late: it stops short of the
    // deadline, and the rest is spun.
    constexpr int64_t kSpinStretch = 80000;
    int64_t now = NowNanoseconds();
    if (deadline - now > kSpinStretch) {
        const int64_t until = deadline - kSpinStretch;
        timespec at{time_t(until / 1000000000), long(until % 1000000000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    }
    // A deadline already past returns at once, so a late sender catches up.
    while ((now = NowNanoseconds()) < deadline) {
    }
    return true;
}

void PauseBetweenBursts()
{
    timespec pause{0, 20000000};  // 20 ms: what a burst left behind has drained
    nanosleep(&pause, nullptr);
}

int64_t SmokeDivisor()
{
    static const int64_t divisor = std::getenv("DVR_BENCH_SMOKE") != nullptr ? 50 : 1;
    return divisor;
}

int64_t OfferedLoad::Messages() const
{
    if (perSecond > 0)
        return std::max<int64_t>(1, perSecond * seconds / SmokeDivisor());
    // Divided per burst, matching what RunOfferedLoad sends: 10 bursts of 1000 become 10 of 20 in
    // a smoke run.
    return bursts * std::max<int64_t>(1, burstSize / SmokeDivisor());
}

void ReportLatency(benchmark::State& state, const LatencyHistogram& histogram, double cpuLostPercent)
{
    state.counters["p50_ns"] = histogram.Quantile(0.50);
    state.counters["p99_ns"] = histogram.Quantile(0.99);
    state.counters["p999_ns"] = histogram.Quantile(0.999);
    state.counters["max_ns"] = double(histogram.Max());
    state.counters["cpu_lost_pct"] = cpuLostPercent;
}
