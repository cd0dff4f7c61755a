/*
 * Keeps a source's map entry only while its stream is open, so a missing entry means not started.
 */
#include "events/stream_admission.h"

int AdmitStreamEvent(std::map<uint32_t, uint32_t>& openStreams, uint32_t sourceId, bool starts,
                     bool throttled)
{
    auto stream = openStreams.find(sourceId);
    if (stream == openStreams.end()) {
        if (!starts)
            return kEventStreamNotStarted;
        stream = openStreams.emplace(sourceId, 0).first;
    } else if (starts) {
        stream->second = 0;
    } else if (stream->second < kMaxStreamEvents) {
        ++stream->second;
    } else {
        openStreams.erase(stream);
        return kEventStreamExpired;
    }
    if (throttled) {
        // A throttled start is erased too, so the source's next event without a start gets
        // kEventStreamNotStarted.
        openStreams.erase(stream);
        return kEventThrottled;
    }
    return kEventOk;
}
