// The queue of events waiting for the main loop: any number of producers
// (plugin threads, the I/O thread, the core's own documents), the main loop
// as its only consumer. The queue owns its locks; nothing outside this
// class takes them.
//
// Sixteen camera threads may send at once, so producers do not share one
// lock: each thread appends to one of kLanes lanes (chosen once per
// thread), and every append takes a ticket from one counter under its
// lane's lock. Tickets number the appends in the order in which they took
// effect, and the consumer delivers by ticket: the order is the one a
// single locked queue would have, across threads as well as within each.
//
// Entries live in chunks (event_chunks.h): an append never moves an earlier
// entry, and delivered chunks go back to a small pool, so that the queue's
// memory follows what is queued and returns to its idle size after a flood.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "dvrcore/plugin.h"
#include "events/event_chunks.h"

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
    // when the stop was requested (tested under the lane's lock, so that
    // nothing is appended after the consumer has ended), kEventNoMemory.
    // On refusal the caller still owns event.data.
    int Append(const _EventParmsIn& event);

    // Consumer only. Waits until events are queued, then calls
    // deliver(event) for each, in the order of their Append, outside every
    // lock (producers go on appending meanwhile). False, without waiting,
    // once the stop was requested and the queue is empty: no Append
    // succeeds after that. Allocates nothing. An exception from deliver
    // leaves its event first in the queue, to be delivered by the next call.
    template <typename Deliver>
    bool DeliverBatch(Deliver&& deliver)
    {
        if (!TakeBatch())
            return false;
        while (delivered_ != batchEnd_) {
            Taken& from = Holding(delivered_);
            deliver(from.Front().event);
            Advance(from);
            ++delivered_;
        }
        return true;
    }

    // Any thread. Wakes a waiting consumer, so that it tests the stop flag
    // again; the caller has set the flag before.
    void WakeConsumer();

    // Any thread, while no consumer runs (tests, the destructor's
    // callers). Every queued event in order, leaving the queue empty; the
    // caller owns their payloads.
    std::vector<_EventParmsIn> TakeAll();
    // Any thread, while no consumer runs. A copy of every queued event in
    // order; payloads stay the queue's.
    std::vector<_EventParmsIn> Queued();

    static constexpr size_t kLanes = 32;

private:
    // Its own cache line: producers on different lanes share nothing but
    // the ticket counter and, once per chunk, the pool.
    struct alignas(64) Lane {
        std::mutex mutex;
        ChunkChain chunks;                 // under mutex, in ticket order
        std::atomic<bool> pending{false};  // set before the ticket is taken; the consumer's hint
    };
    // Consumer only: the chunks taken from one lane, and the first entry
    // in them that is not delivered yet.
    struct Taken {
        ChunkChain chunks;
        size_t next = 0;  // in chunks.head

        bool Empty() const { return chunks.Empty(); }
        const QueuedEntry& Front() const { return chunks.head->entries[next]; }
    };

    // Chunks kept for reuse between batches: enough for a steady stream
    // from a few producers, little next to the heap a flood takes.
    static constexpr size_t kPooledChunks = 32;

    bool TakeBatch();
    Taken& Holding(uint64_t ticket);
    void Advance(Taken& from);
    bool NothingQueued() const;
    bool EndedAfterStop();
    void WaitForAppend();
    std::vector<QueuedEntry> Collect(bool take);
    void Recycle(ChunkChain& chunks);

    const std::atomic<bool>& stopRequested_;
    ChunkPool pool_{kPooledChunks};
    Lane lanes_[kLanes];
    alignas(64) std::atomic<uint64_t> nextTicket_{0};
    alignas(64) std::atomic<bool> consumerAsleep_{false};  // set under sleepMutex_
    std::mutex sleepMutex_;
    std::condition_variable ready_;  // with sleepMutex_: an append, or the stop

    // Consumer only: every ticket below delivered_ has been delivered, and
    // every one below batchEnd_ lies in taken_. Entries taken too early for
    // a batch (their ticket not below its end) wait there for the next.
    alignas(64) uint64_t delivered_ = 0;
    uint64_t batchEnd_ = 0;
    Taken taken_[kLanes];
    size_t lastLane_ = 0;  // where the last delivered entry came from
};
