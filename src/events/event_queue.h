// The queue of events waiting for the main loop: any number of producers
// (plugin threads, the I/O thread, the core's own documents), the main loop
// as its only consumer. The queue owns its lock; nothing outside this class
// takes it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "dvrcore/plugin.h"

class EventQueue {
public:
    // `stopRequested` is the core's stop flag: once it is set, Append
    // refuses, and the consumer ends when it finds the queue empty.
    explicit EventQueue(const std::atomic<bool>& stopRequested);
    // Events still queued (the loop never ran) own their payload copies:
    // they are freed here.
    ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Any thread. Appends a whole copy of `event` behind every event
    // appended before it and wakes the consumer: kEventOk, kEventRefused
    // when the stop was requested (tested under the queue's lock, so that
    // nothing is appended after the consumer has ended), kEventNoMemory.
    // On refusal the caller still owns event.data.
    int Append(const _EventParmsIn& event);

    // Consumer only. Waits until events are queued, then calls
    // deliver(event) for each, in the order of their Append, outside the
    // lock (producers go on appending meanwhile). False, without waiting,
    // once the stop was requested and the queue is empty: no Append
    // succeeds after that.
    template <typename Deliver>
    bool DeliverBatch(Deliver&& deliver)
    {
        if (!TakeBatch())
            return false;
        for (const _EventParmsIn& event : batch_)
            deliver(event);
        batch_.clear();
        return true;
    }

    // Any thread. Wakes a waiting consumer, so that it tests the stop flag
    // again; the caller has set the flag before.
    void WakeConsumer();

    // Any thread, while no consumer runs (tests, the destructor's
    // callers). Every queued event in order, leaving the queue empty; the
    // caller owns their payloads.
    std::vector<_EventParmsIn> TakeAll();
    // Any thread. A copy of every queued event in order; payloads stay
    // the queue's.
    std::vector<_EventParmsIn> Queued();

private:
    bool TakeBatch();

    const std::atomic<bool>& stopRequested_;
    std::mutex mutex_;
    std::condition_variable ready_;  // with mutex_: an event was appended, or the stop
    std::deque<_EventParmsIn> queue_;  // under mutex_
    std::deque<_EventParmsIn> batch_;  // consumer only
};
