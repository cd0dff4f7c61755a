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
// to take its entries, finds each ticket it has seen counted.
int EventQueue::Append(const _EventParmsIn& event)
{
    Lane& lane = lanes_[ThisThreadsLane()];
    {
        std::lock_guard<std::mutex> lock(lane.mutex);
        if (stopRequested_.load())
            return kEventRefused;
        try {
            lane.entries.push_back(Entry{0, event});
        } catch (const std::bad_alloc&) {
            return kEventNoMemory;
        }
        lane.pending.store(true, std::memory_order_relaxed);
        lane.entries.back().ticket = nextTicket_.fetch_add(1);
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
    return nextTicket_.load() == delivered_ && early_.empty();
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

// Takes every lane's entries once the counter has been read: each ticket
// below that reading was taken under its lane's lock before the lane was
// visited, so the batch holds every one of them, and delivers exactly
// those, in ticket order. Entries appended meanwhile wait for the next
// batch, so that no ticket is delivered before a smaller one.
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
        taken_[index].swap(lane.entries);
    }
    order_.resize(batchEnd_ - delivered_);
    auto place = [this](const std::vector<Entry>& entries) {
        for (const Entry& entry : entries) {
            if (entry.ticket < batchEnd_)
                order_[entry.ticket - delivered_] = &entry;
            else
                nextEarly_.push_back(entry);
        }
    };
    place(early_);
    for (const std::vector<Entry>& entries : taken_)
        place(entries);
    return true;
}

// The vectors keep their room for the next batches (they pass to the lanes
// and back), but not what a burst made them grow to: the heap that the
// memory limit watches shrinks again once a burst is delivered.
void EventQueue::EndBatch()
{
    delivered_ = batchEnd_;
    for (std::vector<Entry>& entries : taken_)
        ClearKeepingLittle(entries);
    ClearKeepingLittle(early_);
    early_.swap(nextEarly_);
}

void EventQueue::ClearKeepingLittle(std::vector<Entry>& entries)
{
    if (entries.capacity() > kKeptEntries)
        std::vector<Entry>().swap(entries);
    else
        entries.clear();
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
std::vector<EventQueue::Entry> EventQueue::Collect(bool take)
{
    std::vector<Entry> all = early_;
    for (Lane& lane : lanes_) {
        std::lock_guard<std::mutex> lock(lane.mutex);
        all.insert(all.end(), lane.entries.begin(), lane.entries.end());
        if (take) {
            lane.entries.clear();
            lane.pending.store(false, std::memory_order_relaxed);
        }
    }
    if (take) {
        early_.clear();
        delivered_ = nextTicket_.load();
    }
    std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.ticket < b.ticket; });
    return all;
}

std::vector<_EventParmsIn> EventQueue::TakeAll()
{
    std::vector<_EventParmsIn> events;
    for (const Entry& entry : Collect(true))
        events.push_back(entry.event);
    return events;
}

std::vector<_EventParmsIn> EventQueue::Queued()
{
    std::vector<_EventParmsIn> events;
    for (const Entry& entry : Collect(false))
        events.push_back(entry.event);
    return events;
}
