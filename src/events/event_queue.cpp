#include "events/event_queue.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "core/stop_signals.h"

namespace {

// Each thread's lane, chosen round-robin at its first append.
size_t ThisThreadsLane()
{
    static std::atomic<size_t> nextLane{0};
    thread_local const size_t lane = nextLane.fetch_add(1, std::memory_order_relaxed) % EventQueue::kLanes;
    return lane;
}

}  // namespace

EventQueue::EventQueue(const std::atomic<bool>& stopRequested) : stopRequested_(stopRequested) {}

EventQueue::~EventQueue()
{
    for (const _EventParmsIn& event : TakeAll())
        std::free(event.data);
}

// The ticket is taken after the entry is in place and under the lane's
// lock: every ticket names an entry, and the consumer, which locks the lane
// to take its chunks, finds each ticket it has seen counted.
int EventQueue::Append(const _EventParmsIn& event)
{
    Lane& lane = lanes_[ThisThreadsLane()];
    {
        std::lock_guard<std::mutex> lock(lane.mutex);
        if (stopRequested_.load())
            return kEventRefused;
        EventChunk* chunk = lane.chunks.tail;
        if (chunk == nullptr || chunk->Full()) {
            chunk = pool_.Take();
            if (chunk == nullptr)
                return kEventNoMemory;
            lane.chunks.Push(chunk);
        }
        QueuedEntry& entry = chunk->entries[chunk->count++];
        entry.event = event;
        lane.pending.store(true, std::memory_order_relaxed);
        entry.ticket = nextTicket_.fetch_add(1);
    }
    // Against the consumer's store of the flag and its reading of the
    // counter: either it sees this ticket, or this sees it asleep.
    if (consumerAsleep_.load()) {
        { std::lock_guard<std::mutex> lock(sleepMutex_); }
        ready_.notify_one();
    }
    return kEventOk;
}

bool EventQueue::NothingQueued() const
{
    return nextTicket_.load() == delivered_;
}

// Ends only when, with every lane locked, no ticket has been taken beyond
// those delivered: an append that had passed its stop test holds its lane
// until it has taken its ticket, and every later one sees the stop.
bool EventQueue::EndedAfterStop()
{
    for (Lane& lane : lanes_)
        lane.mutex.lock();
    const bool empty = nextTicket_.load() == delivered_;
    for (Lane& lane : lanes_)
        lane.mutex.unlock();
    return empty;
}

void EventQueue::WaitForAppend()
{
    std::unique_lock<std::mutex> lock(sleepMutex_);
    consumerAsleep_.store(true);
    if (nextTicket_.load() == delivered_ && !stopRequested_.load()) {
        const StopSignalsBlocked idle;  // a signal goes to a thread that is not asleep
        ready_.wait(lock);
    }
    consumerAsleep_.store(false);
}

// Takes every lane's chunks once the counter has been read: each ticket
// below that reading was taken under its lane's lock before the lane was
// visited, so the batch holds every one of them, and delivers exactly
// those, in ticket order. Entries appended meanwhile wait for the next
// batch, so that no ticket is delivered before a smaller one. Moves
// chunks only: nothing here allocates.
bool EventQueue::TakeBatch()
{
    while (NothingQueued()) {
        if (stopRequested_.load() && EndedAfterStop())
            return false;
        WaitForAppend();
    }
    batchEnd_ = nextTicket_.load();
    for (size_t index = 0; index < kLanes; ++index) {
        Lane& lane = lanes_[index];
        if (!lane.pending.load())
            continue;
        std::lock_guard<std::mutex> lock(lane.mutex);
        lane.pending.store(false, std::memory_order_relaxed);
        taken_[index].chunks.Splice(lane.chunks);
    }
    return true;
}

// Each lane's entries are in ticket order, so the entry with `ticket` is
// first in one of them: most often in the lane of the entry before it (one
// producer sending a run of events).
EventQueue::Taken& EventQueue::Holding(uint64_t ticket)
{
    Taken& last = taken_[lastLane_];
    if (!last.Empty() && last.Front().ticket == ticket)
        return last;
    for (size_t index = 0;; ++index) {
        Taken& taken = taken_[index];
        if (!taken.Empty() && taken.Front().ticket == ticket) {
            lastLane_ = index;
            return taken;
        }
    }
}

// A chunk whose entries are all delivered goes back to the pool: no
// producer writes to it any more once it has left its lane.
void EventQueue::Advance(Taken& from)
{
    if (++from.next < from.chunks.head->count)
        return;
    from.next = 0;
    pool_.Give(from.chunks.PopFront());
}

void EventQueue::Recycle(ChunkChain& chunks)
{
    while (!chunks.Empty())
        pool_.Give(chunks.PopFront());
}

void EventQueue::WakeConsumer()
{
    // Taking the mutex between the caller's store of the flag and the
    // notify closes the window in which the consumer has tested the flag
    // but not yet started to wait.
    { std::lock_guard<std::mutex> lock(sleepMutex_); }
    ready_.notify_one();
}

// Every entry, in ticket order, from the lanes and the consumer's own.
std::vector<QueuedEntry> EventQueue::Collect(bool take)
{
    std::vector<QueuedEntry> all;
    auto gather = [&all](const ChunkChain& chunks, size_t first) {
        for (const EventChunk* chunk = chunks.head; chunk != nullptr; chunk = chunk->next, first = 0)
            all.insert(all.end(), chunk->entries + first, chunk->entries + chunk->count);
    };
    for (Taken& taken : taken_) {
        gather(taken.chunks, taken.next);
        if (take) {
            Recycle(taken.chunks);
            taken.next = 0;
        }
    }
    for (Lane& lane : lanes_) {
        std::lock_guard<std::mutex> lock(lane.mutex);
        gather(lane.chunks, 0);
        if (take) {
            Recycle(lane.chunks);
            lane.pending.store(false, std::memory_order_relaxed);
        }
    }
    if (take)
        delivered_ = batchEnd_ = nextTicket_.load();
    std::sort(all.begin(), all.end(),
              [](const QueuedEntry& a, const QueuedEntry& b) { return a.ticket < b.ticket; });
    return all;
}

std::vector<_EventParmsIn> EventQueue::TakeAll()
{
    std::vector<_EventParmsIn> events;
    for (const QueuedEntry& entry : Collect(true))
        events.push_back(entry.event);
    return events;
}

std::vector<_EventParmsIn> EventQueue::Queued()
{
    std::vector<_EventParmsIn> events;
    for (const QueuedEntry& entry : Collect(false))
        events.push_back(entry.event);
    return events;
}
