// Synchronisation shared by the benchmarks: a countdown that the receiving
// end ticks (a plugin's Write, a reference consumer, a sink) and the
// benchmark thread waits on, and a pool of producer threads that send one
// batch per benchmark iteration.
#pragma once

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// How long a batch may take before the benchmark reports a hang as an error.
constexpr std::chrono::seconds kBatchTimeout{30};

class Countdown {
public:
    void Arm(int64_t count) { remaining_.store(count, std::memory_order_release); }
    // One delivery. Lock-free except for the last one, which wakes the waiter.
    void Tick()
    {
        if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            std::lock_guard<std::mutex> lock(mutex_);
            reached_.notify_all();
        }
    }
    // False when the count was not reached within kBatchTimeout.
    bool Wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return reached_.wait_for(lock, kBatchTimeout,
                                 [this] { return remaining_.load(std::memory_order_acquire) <= 0; });
    }

private:
    std::atomic<int64_t> remaining_{0};
    std::mutex mutex_;
    std::condition_variable reached_;
};

// CPU time consumed so far by `thread`, in nanoseconds: the cost of the
// work a consumer did, without the time it spent waiting.
int64_t ThreadCpuNanoseconds(std::thread& thread);

// `threads` persistent threads; Run(n) makes each call `send` n times. The
// threads start once, so a batch measures sending, not thread start-up.
class ProducerPool {
public:
    ProducerPool(int threads, std::function<void()> send);
    ~ProducerPool();
    ProducerPool(const ProducerPool&) = delete;
    ProducerPool& operator=(const ProducerPool&) = delete;

    // Starts one batch and returns at once; the caller waits for delivery.
    void Run(int64_t sendsPerThread);

private:
    void Produce();

    std::function<void()> send_;
    std::mutex mutex_;
    std::condition_variable started_;
    uint64_t batch_ = 0;  // under mutex_
    int64_t sendsPerThread_ = 0;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

// One batch per benchmark iteration: `countdown` is armed for `deliveries`,
// `start` sends the batch (or sets the threads that send it going) and
// returns false if it could not, and the iteration ends when the last
// delivery has ticked. False, with the benchmark marked as failed, when a
// batch could not be sent or did not arrive in time.
template <typename StartBatch>
bool RunBatchLoop(benchmark::State& state, Countdown& countdown, int64_t deliveries, StartBatch start)
{
    for (auto _ : state) {
        countdown.Arm(deliveries);
        if (!start()) {
            state.SkipWithError("a batch could not be sent");
            return false;
        }
        if (!countdown.Wait()) {
            state.SkipWithError("a batch was not delivered in time");
            return false;
        }
    }
    state.SetItemsProcessed(state.iterations() * deliveries);
    return true;
}
