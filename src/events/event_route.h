// Where an event that enters the core goes, from its record alone: the one
// rule that the core's event entry and the test kit both follow. The order
// matters: a release and a send to the parent are known by their flags
// whatever the source; source 0 is a broadcast (or the block of a tag);
// a level query is answered at once, before anything is copied. Of the
// events for the queue, stream data (events/stream_admission.h) is admitted
// per stream first, a log line among them too.
#pragma once

#include <cstdint>

#include "dvrcore/plugin.h"
#include "events/stream_admission.h"

enum class EventRoute {
    kRelease,     // kEventRelease: a buffer the sender held is given back
    kToParent,    // kEventSendToParent: the buffer goes to the parent link
    kBlockTag,    // kEventBlockTag from source 0: answers with this tag are refused
    kBroadcast,   // any other event of source 0: to the plugins' Read
    kLevelQuery,  // a log event without text asking for a source's level
    kLogLine,     // a log event with text: filtered by level, then queued
    kQueued,      // everything else: to the event queue
};

constexpr EventRoute RouteOf(uint32_t flags, uint32_t type, uint32_t sourceId)
{
    if (flags == kEventRelease)
        return EventRoute::kRelease;
    if (flags == kEventSendToParent)
        return EventRoute::kToParent;
    if (sourceId == 0)
        return flags == kEventBlockTag ? EventRoute::kBlockTag : EventRoute::kBroadcast;
    if ((flags & kEventFlagLog) != 0 && (type & kEventTypeLogText) == 0 && (type & kEventTypeLevelQuery) != 0)
        return EventRoute::kLevelQuery;
    if ((flags & kEventFlagLog) != 0 && (type & kEventTypeLogText) != 0)
        return EventRoute::kLogLine;
    return EventRoute::kQueued;
}

// The whole class of an event: its route and, for the routes to the queue
// (kLogLine, kQueued), whether it is stream data; never for the others.
struct EventClass {
    EventRoute route;
    bool stream;
};

constexpr EventClass ClassOf(const _EventParmsIn& event)
{
    const EventRoute route = RouteOf(event.flags, event.type, event.sourceId);
    const bool queued = route == EventRoute::kLogLine || route == EventRoute::kQueued;
    return {route, queued && IsStreamEvent(event.flags, event.type)};
}
