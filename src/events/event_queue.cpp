#include "events/event_queue.h"

#include <cstdlib>
#include <new>

#include "core/stop_signals.h"

EventQueue::EventQueue(const std::atomic<bool>& stopRequested) : stopRequested_(stopRequested) {}

EventQueue::~EventQueue()
{
    for (const _EventParmsIn& event : queue_)
        std::free(event.data);
}

int EventQueue::Append(const _EventParmsIn& event)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopRequested_.load())
            return kEventRefused;
        try {
            queue_.push_back(event);
        } catch (const std::bad_alloc&) {
            return kEventNoMemory;
        }
    }
    ready_.notify_one();
    return kEventOk;
}

// The consumer takes everything queued at once, swapping the queue with its
// own empty one: one hand-off of the lock per batch instead of one per
// event, so that producers seldom find it taken. The order, and the rule
// that the consumer ends only once the queue is empty after the stop, are
// those of taking one event at a time.
bool EventQueue::TakeBatch()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (queue_.empty()) {
        if (stopRequested_.load())
            return false;
        const StopSignalsBlocked idle;  // a signal goes to a thread that is not asleep
        ready_.wait(lock);
    }
    batch_.swap(queue_);
    return true;
}

void EventQueue::WakeConsumer()
{
    // Taking the mutex between the caller's store of the flag and the
    // notify closes the window in which the consumer has tested the flag
    // but not yet started to wait.
    { std::lock_guard<std::mutex> lock(mutex_); }
    ready_.notify_one();
}

std::vector<_EventParmsIn> EventQueue::TakeAll()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<_EventParmsIn> events(queue_.begin(), queue_.end());
    queue_.clear();
    return events;
}

std::vector<_EventParmsIn> EventQueue::Queued()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return {queue_.begin(), queue_.end()};
}
