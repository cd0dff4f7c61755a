// What the test reads back: the recorded events, the log lines and parent
// packets among them, the kit's reports and the buffers held.
#include <chrono>

#include "testkit/kit.h"

namespace {

bool Matches(const DvrKitEvent& event, uint32_t flags, uint32_t type)
{
    // Every bit of each mask must be set, so a zero mask lets any event through. With flags 0x3,
    // an event holding 0x7 matches and one holding 0x1 does not.
    return (event.flags & flags) == flags && (event.type & type) == type;
}

// The event at `index` of one of the kit's lists (log lines, packets);
// null past its end. Under the kit's mutex.
const DvrKitEvent* Listed(const DvrKit& kit, const std::vector<size_t>& list, size_t index)
{
    return index < list.size() ? &kit.events[list[index]].event : nullptr;
}

}  // namespace

extern "C" {

size_t DvrKitEventCount(DvrKit* kit)
{
    std::lock_guard<std::mutex> lock(kit->mutex);
    return kit->events.size();
}

const DvrKitEvent* DvrKitEventAt(DvrKit* kit, size_t index)
{
    std::lock_guard<std::mutex> lock(kit->mutex);
    return index < kit->events.size() ? &kit->events[index].event : nullptr;
}

// The calls share one cursor, kit->taken, and move it past the events that do not match as well.
// An event skipped while looking for another kind is therefore not returned by a later call,
// whatever its masks.
const DvrKitEvent* DvrKitNextEvent(DvrKit* kit, uint32_t flags, uint32_t type, int timeoutMs)
{
    // The deadline is fixed once, so wakeups for events that do not match cannot lengthen the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(kit->mutex);
    for (;;) {
        while (kit->taken < kit->events.size()) {
            const DvrKitEvent& event = kit->events[kit->taken++].event;
            if (Matches(event, flags, type))
                return &event;
        }
        // The wait releases the mutex, so events can be added meanwhile. A timeout ends the search
        // only if nothing is left unread; an event that came in right at the deadline is still
        // looked at.
        if (kit->recorded.wait_until(lock, deadline) == std::cv_status::timeout && kit->taken == kit->events.size())
            return nullptr;
    }
}

const DvrKitEvent* DvrKitNextEventFrom(DvrKit* kit, int kind, int thread, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::unique_lock<std::mutex> lock(kit->mutex);
    // Each pair of kind and thread has its own cursor, starting at the first event, so searches
    // with different pairs do not use up each other's events or move kit->taken.
    size_t& next = kit->nextFrom[{kind, thread}];
    for (;;) {
        while (next < kit->events.size()) {
            const DvrKitEvent& event = kit->events[next++].event;
            // A negative kind or thread stands for any.
            if ((kind < 0 || event.kind == kind) && (thread < 0 || event.thread == thread))
                return &event;
        }
        if (kit->recorded.wait_until(lock, deadline) == std::cv_status::timeout && next == kit->events.size())
            return nullptr;
    }
}

size_t DvrKitLevelQueryCount(DvrKit* kit)
{
    std::lock_guard<std::mutex> lock(kit->mutex);
    return kit->levelQueries.size();
}

const DvrKitEvent* DvrKitLevelQueryAt(DvrKit* kit, size_t index)
{
    std::lock_guard<std::mutex> lock(kit->mutex);
    return index < kit->levelQueries.size() ? &kit->levelQueries[index] : nullptr;
}

size_t DvrKitLogCount(DvrKit* kit)
{
    std::lock_guard<std::mutex> lock(kit->mutex);
    return kit->logLines.size();
}

// Null means the index is past the end, while a line without data reads as "". `level` is written
// only when the line exists.
const char* DvrKitLogLine(DvrKit* kit, size_t index, int* level)
{
    std::lock_guard<std::mutex> lock(kit->mutex);
    const DvrKitEvent* event = Listed(*kit, kit->logLines, index);
    if (event != nullptr && level != nullptr)
        *level = event->level;
    if (event == nullptr)
        return nullptr;
    return event->data != nullptr ? static_cast<const char*>(event->data) : "";
}

size_t DvrKitPacketCount(DvrKit* kit)
{
    std::lock_guard<std::mutex> lock(kit->mutex);
    return kit->packets.size();
}

// Null with length 0 can mean an index past the end or a packet without data; DvrKitPacketCount
// tells the two apart.
const void* DvrKitPacket(DvrKit* kit, size_t index, uint32_t* length)
{
    std::lock_guard<std::mutex> lock(kit->mutex);
    const DvrKitEvent* event = Listed(*kit, kit->packets, index);
    if (length != nullptr)
        *length = event != nullptr && event->data != nullptr ? event->dataLength : 0;
    return event != nullptr ? event->data : nullptr;
}

size_t DvrKitReportCount(DvrKit* kit)
{
    std::lock_guard<std::mutex> lock(kit->mutex);
    return kit->reports.size();
}

const char* DvrKitReport(DvrKit* kit, size_t index)
{
    std::lock_guard<std::mutex> lock(kit->mutex);
    return index < kit->reports.size() ? kit->reports[index].c_str() : nullptr;
}

size_t DvrKitHeldCount(DvrKit* kit)
{
    size_t held = 0;
    for (const KitPlugin& hosted : kit->plugins)
        held += kit->holders.HeldBy(hosted.plugin.id());
    return held;
}

}  // extern "C"
