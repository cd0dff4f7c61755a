// The streams that are open now, under their own lock: the state behind the
// admission rule of events/stream_admission.h.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

class StreamTable {
public:
    // Any thread. Applies one stream event of `sourceId` (`starts`: its
    // streamStart is 1) and returns kEventOk when it is admitted, otherwise
    // the rule's refusal, which may close the stream; kEventNoMemory when a
    // new stream's entry could not be made (nothing was admitted then).
    int Admit(uint32_t sourceId, bool starts, bool throttled);
    // Any thread. Closes the stream of `sourceId`, if open: an admitted event
    // that could not be queued after all.
    void Close(uint32_t sourceId);
    // Whether the stream of `sourceId` is open now: a snapshot, for checks.
    bool IsOpen(uint32_t sourceId);

private:
    std::mutex streamLock;
    std::map<uint32_t, uint32_t> openStreams;  // under streamLock: sourceId -> events since its start
};
