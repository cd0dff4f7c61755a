// Admission of stream data: a stream opens with its start event and may
// then send kMaxStreamEvents further events before it must start again.
#pragma once

#include <cstdint>
#include <map>

#include "dvrcore/plugin.h"

// Is this event of a stream (category 0 with type bit 24)?
constexpr bool IsStreamEvent(uint32_t flags, uint32_t type)
{
    return (flags & kEventFlagStream) != 0 && (type & kEventTypeBit24) != 0;
}

// Applies one stream event to `openStreams` (sourceId -> events since the
// last start) and returns kEventOk when it is admitted, otherwise the
// refusal: kEventStreamNotStarted, kEventStreamExpired or kEventThrottled.
// A refusal by expiry or throttling closes the stream. The caller holds the
// lock that guards the map.
int AdmitStreamEvent(std::map<uint32_t, uint32_t>& openStreams, uint32_t sourceId, bool starts,
                     bool throttled);
