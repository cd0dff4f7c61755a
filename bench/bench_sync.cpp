/*
 * Reads a thread's CPU clock and runs the producer pool, whose threads sleep on one condition
 * variable between batches. Run publishes a batch size and a new batch number under the mutex, and
 * each thread compares that number with the last one it saw.
 */
#include "bench_sync.h"

#include <pthread.h>
#include <time.h>

int64_t ThreadCpuNanoseconds(std::thread& thread)
{
    clockid_t clock;
    timespec used{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &used) != 0)
        return 0;
    return int64_t(used.tv_sec) * 1000000000 + used.tv_nsec;
}

ProducerPool::ProducerPool(int threads, std::function<void()> send) : send_(std::move(send))
{
    for (int i = 0; i < threads; ++i)
        threads_.emplace_back([this] { Produce(); });
}

ProducerPool::~ProducerPool()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    started_.notify_all();
    for (std::thread& thread : threads_)
        thread.join();
}

void ProducerPool::Run(int64_t sendsPerThread)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sendsPerThread_ = sendsPerThread;
        ++batch_;
    }
    started_.notify_all();
}

// A new batch starts only once the previous one was delivered, so every
// thread has finished sending it before the batch number moves on.
void ProducerPool::Produce()
{
    uint64_t seen = 0;
    for (;;) {
        int64_t sends;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // Comparing numbers instead of testing a flag lets every thread take the same batch
            // once, and a spurious wake-up sends nothing.
            started_.wait(lock, [&] { return stopping_ || batch_ != seen; });
            if (stopping_)
                return;
            seen = batch_;
            sends = sendsPerThread_;
        }
        // Sent without holding the mutex, so the producers run side by side.
        for (int64_t i = 0; i < sends; ++i)
            send_();
    }
}
