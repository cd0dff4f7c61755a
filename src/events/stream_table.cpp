/*
 * Runs each lookup and change of the stream map under one mutex, so that threads see whole steps
 * only.
 */
#include "events/stream_table.h"

#include <new>

#include "dvrcore/plugin.h"
#include "events/stream_admission.h"

int StreamTable::Admit(uint32_t sourceId, bool starts, bool throttled)
{
    std::lock_guard<std::mutex> lock(streamLock);
    try {
        return AdmitStreamEvent(openStreams, sourceId, starts, throttled);
    } catch (const std::bad_alloc&) {
        // Only the insertion allocates, and a failed one leaves the map unchanged.
        return kEventNoMemory;
    }
}

void StreamTable::Close(uint32_t sourceId)
{
    std::lock_guard<std::mutex> lock(streamLock);
    openStreams.erase(sourceId);
}

bool StreamTable::IsOpen(uint32_t sourceId)
{
    std::lock_guard<std::mutex> lock(streamLock);
    return openStreams.count(sourceId) != 0;
}
