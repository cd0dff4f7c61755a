// The event entry: every event of a plugin or of the core enters the core
// here, on the caller's thread, and is released, sent to the parent,
// broadcast, answered or queued for the main loop.
#include <cstdlib>
#include <new>
#include <utility>

#include <boost/asio/post.hpp>

#include "events/event_bus.h"
#include "events/event_route.h"
#include "events/broadcasts.h"
#include "events/parent_send_rule.h"
#include "events/payload_copy.h"
#include "log/core_log.h"
#include "log/log_filter.h"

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

}  // namespace

// The core's holder is the main loop's own while it delivers the buffer
// (a plugin's holder is entered only after its call). A plugin that copied
// the core's source ID would free the buffer under the loop, so such a
// release does nothing: the loop lets go when it is done.
void EventBus::ReleaseHeldBuffer(void* data, uint32_t holder)
{
    if (holder == kCoreSourceId)
        return;
    if (given_.bufferHolders.Remove(data, holder))
        FreeSharedCopy(data, true);
}

// Mailboxes first: once freed, the address may come back as a new copy that
// must not be mistaken for this one. Only a tagged event's copy ever takes
// a mailbox slot: a caller that knows the copy untagged skips the walk.
void EventBus::FreeSharedCopy(void* data, bool mayHoldMailbox)
{
    if (mayHoldMailbox)
        given_.handlerThreads.WakeMailboxes(data);
    std::free(data);
}

int EventBus::PassToParent(void* data, uint32_t length, uint32_t sourceId)
{
    ParentBuffer buffer(data);
    switch (JudgeParentSend(given_.parentLink.Connected(), data, length)) {
    case ParentSend::kNoParent:
        return kEventRefused;
    case ParentSend::kNullBuffer:
        CoreLog(kLogWarning, kNullParentBufferLine, static_cast<unsigned>(length), static_cast<unsigned>(sourceId));
        return kEventRefused;
    case ParentSend::kSend:
        break;
    }
    return given_.parentLink.Send(buffer.Release(), length);
}

// Stopping rule, stream admission, payload copy, tag rules, append.
int EventBus::QueueEvent(_EventParmsIn& event, bool stream)
{
    if (given_.stopRequested.load())
        return kEventRefused;
    if (stream) {
        int admission = given_.streamTable.Admit(event.sourceId, event.streamStart == 1, given_.videoThrottled.load());
        if (admission != kEventOk)
            return admission;
    }
    if (!TakePayloadCopy(event)) {
        if (stream)
            given_.streamTable.Close(event.sourceId);
        return kEventNoMemory;
    }
    if (event.tag != 0 && !given_.handlerThreads.ClaimMailbox(event.tag, event.data)) {
        std::free(event.data);  // a refused claim took no slot
        return kEventRefused;
    }
    const int result = given_.eventQueue.Append(event);
    if (result != kEventOk) {
        if (stream && result == kEventNoMemory)
            given_.streamTable.Close(event.sourceId);  // admitted by this call: closed again
        FreeSharedCopy(event.data, event.tag != 0);     // gives back the slot that the copy took
    }
    return result;
}

// The level query is answered before the record is copied: it is what
// every log call costs even when its line is filtered out.
int EventBus::PluginEvent(_EventParmsIn* in, _EventParmsOut* out)
{
    const EventClass of = ClassOf(*in);
    switch (of.route) {
    case EventRoute::kRelease:
        ReleaseHeldBuffer(in->data, in->sourceId);
        out->result = kEventOk;
        return 0;
    case EventRoute::kToParent:
        out->result = PassToParent(in->data, in->dataLength, in->sourceId);
        return 0;
    case EventRoute::kBlockTag:
        out->result = given_.handlerThreads.Block(in->tag) ? kEventOk : kEventNoMemory;
        return 0;
    case EventRoute::kBroadcast:
        out->result = BroadcastEvent(given_.handlerThreads, given_.pluginList, *in);
        return 0;
    case EventRoute::kLevelQuery:
        out->result = given_.levels.LogLevelAt(DVR_SOURCE_INDEX(in->sourceId));
        return 0;
    case EventRoute::kLogLine:
    case EventRoute::kQueued:
        break;
    }
    // A line its source filters out is dropped before the record is copied:
    // it then costs what the level query costs.
    if (of.route == EventRoute::kLogLine &&
        (FilteredOut(given_.levels, *in) || !PassLogLine(given_.levels, given_.logSink, *in)))
        return 0;
    _EventParmsIn event = *in;
    out->result = QueueEvent(event, of.stream);
    return 0;
}
