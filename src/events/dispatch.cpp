// The event entry: every event of a plugin or of the core enters the core
// here, on the caller's thread, and is released, sent to the parent,
// broadcast, answered or queued for the main loop.
#include <cstdlib>
#include <new>
#include <utility>

#include <boost/asio/post.hpp>

#include "core/dvrcore.h"
#include "events/event_route.h"
#include "events/handler_threads.h"
#include "events/payload_copy.h"
#include "events/stream_admission.h"
#include "log/core_log.h"

namespace {

// A buffer on its way to the parent. The posted send hands it to the ipc
// writer; a send that never runs (the I/O service stopped first) is
// destroyed with the service and frees the buffer here.
class ParentBuffer {
public:
    explicit ParentBuffer(void* data) : data_(data) {}
    ParentBuffer(ParentBuffer&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
    ParentBuffer& operator=(ParentBuffer&&) = delete;
    ~ParentBuffer() { std::free(data_); }
    void* Release() { return std::exchange(data_, nullptr); }

private:
    void* data_;
};

void ReleaseHeldBuffer(dvrcore& core, void* data, uint32_t holder)
{
    // The core's holder is the main loop's own while it delivers the buffer
    // (a plugin's holder is entered only after its call). A plugin that
    // copied the core's source ID would free the buffer under the loop, so
    // such a release does nothing: the loop lets go when it is done.
    if (holder == kCoreSourceId)
        return;
    if (!core.RemoveBufferHolder(data, holder))
        return;
    // Mailboxes first: once freed, the address may come back as a new copy
    // that must not be mistaken for the released one.
    core.handlerThreads.WakeMailboxes(data);
    std::free(data);
}

int PassToParent(dvrcore& core, void* data, uint32_t length, uint32_t sourceId)
{
    ParentBuffer buffer(data);
    if (!core.parentLink.Connected())
        return kEventRefused;
    // Its send would fail, and a failed send stops the writer with every
    // packet behind it: one bad record would cut the whole parent link.
    if (data == nullptr && length != 0) {
        CoreLog(kLogWarning, "a null buffer of %u bytes for the parent from source %08X was refused",
                static_cast<unsigned>(length), static_cast<unsigned>(sourceId));
        return kEventRefused;
    }
    return core.parentLink.Send(buffer.Release(), length);
}

// Replaces the sender's payload with the core's own copy; false when the
// copy cannot be allocated. An empty payload is queued as null and 0.
bool TakePayloadCopy(_EventParmsIn& event)
{
    if (event.data == nullptr || event.dataLength == 0) {
        event.data = nullptr;
        event.dataLength = 0;
        return true;
    }
    void* copy = CopyPayload(event.data, event.dataLength);
    if (copy == nullptr)
        return false;
    event.data = copy;
    return true;
}

// Stopping rule, stream admission, payload copy, tag rules, append.
int QueueEvent(dvrcore& core, _EventParmsIn& event)
{
    if (core.stopRequested.load())
        return kEventRefused;
    const bool stream = IsStreamEvent(event.flags, event.type);
    if (stream) {
        int admission = core.streamTable.Admit(event.sourceId, event.streamStart == 1, core.videoThrottled.load());
        if (admission != kEventOk)
            return admission;
    }
    if (!TakePayloadCopy(event)) {
        if (stream)
            core.streamTable.Close(event.sourceId);
        return kEventNoMemory;
    }
    int result = event.tag == 0 || core.handlerThreads.ClaimMailbox(event.tag, event.data) ? kEventOk : kEventRefused;
    if (result == kEventOk) {
        result = core.eventQueue.Append(event);
        if (result != kEventOk && event.tag != 0)
            core.handlerThreads.WakeMailboxes(event.data);  // give back the slot that the copy took
    }
    if (result != kEventOk) {
        if (stream && result == kEventNoMemory)
            core.streamTable.Close(event.sourceId);  // admitted by this call: closed again
        std::free(event.data);
        return result;
    }
    return kEventOk;
}

}  // namespace

// The level query is answered before the record is copied: it is what
// every log call costs even when its line is filtered out.
int dvrcore::PluginEvent(_EventParmsIn* in, _EventParmsOut* out)
{
    const EventRoute route = RouteOf(in->flags, in->type, in->sourceId);
    switch (route) {
    case EventRoute::kRelease:
        ReleaseHeldBuffer(*this, in->data, in->sourceId);
        out->result = kEventOk;
        return 0;
    case EventRoute::kToParent:
        out->result = PassToParent(*this, in->data, in->dataLength, in->sourceId);
        return 0;
    case EventRoute::kBlockTag:
        out->result = handlerThreads.Block(in->tag) ? kEventOk : kEventNoMemory;
        return 0;
    case EventRoute::kBroadcast:
        out->result = BroadcastEvent(*this, *in);
        return 0;
    case EventRoute::kLevelQuery:
        out->result = LogLevelAt(DVR_SOURCE_INDEX(in->sourceId));
        return 0;
    case EventRoute::kLogLine:
    case EventRoute::kQueued:
        break;
    }
    // A line its source filters out is dropped before the record is copied:
    // it then costs what the level query costs.
    if (route == EventRoute::kLogLine && !PassLogLine(*in))
        return 0;
    _EventParmsIn event = *in;
    out->result = QueueEvent(*this, event);
    return 0;
}
