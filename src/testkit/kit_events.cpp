// The kit's event function: every event of a plugin is routed by the
// core's rule (events/event_route.h), answered as the core's event entry
// answers it (or with the result the test chose) and recorded with a copy
// of its payload and the thread that sent it. Accepted queued events wait
// for DvrKitRunQueue; broadcasts reach the plugins' Read when routing is on.
#include <cstdlib>
#include <cstring>

#include "events/event_route.h"
#include "events/parent_send_rule.h"
#include "events/stream_admission.h"
#include "testkit/kit.h"

int KitEventFunction(_EventParmsIn* in, _EventParmsOut* out)
{
    DvrKit* kit = theKit.load();
    if (kit == nullptr) {
        out->result = kEventRefused;
        return 0;
    }
    faults::EventFunctionCall inside;  // a fault here is the kit's, not the plugin's
    if (kit->Receive(*in, *out) == DvrKit::kRouteBroadcast && kit->routing.load())
        DvrKitBroadcast(kit, in, 1);
    return 0;
}

namespace {

// The kit's name of an event's class (events/event_route.h).
int KindOf(EventClass of)
{
    switch (of.route) {
    case EventRoute::kRelease: return kDvrKitRelease;
    case EventRoute::kToParent: return kDvrKitParent;
    case EventRoute::kBlockTag: return kDvrKitBlockTag;
    case EventRoute::kBroadcast: return kDvrKitBroadcast;
    case EventRoute::kLevelQuery: return kDvrKitLevelQuery;
    default: return of.stream ? kDvrKitStream : of.route == EventRoute::kLogLine ? kDvrKitLogLine : kDvrKitQueued;
    }
}

int ThreadKind(const DvrKit& kit, std::thread::id self)
{
    if (self == kit.testThread)
        return kDvrKitTestThread;
    for (const KitPlugin& hosted : kit.plugins) {
        if (self == hosted.workerId)
            return kDvrKitWorkerThread;
        if (self == hosted.readerId)
            return kDvrKitReaderThread;
    }
    return kit.broadcastIds.count(self) != 0 ? kDvrKitBroadcastThread : kDvrKitOtherThread;
}

// A buffer given back: freed when its last holder lets go, reported when
// the plugin does not hold it. Under the kit's mutex.
void Release(DvrKit& kit, void* data, uint32_t holder)
{
    if (!kit.holders.Holds(data, holder)) {
        kit.reports.push_back(KitFormat("plugin %08lX released address %p, which it does not hold",
                                        static_cast<unsigned long>(holder), data));
        return;
    }
    if (kit.holders.Remove(data, holder))
        std::free(data);
}

// The buffer belongs to the core from the call on, whatever the answer.
int PassToParent(DvrKit& kit, const _EventParmsIn& in)
{
    std::free(in.data);
    switch (JudgeParentSend(kit.parentConnected.load(), in.data, in.dataLength)) {
    case ParentSend::kNoParent:
        return kEventRefused;
    case ParentSend::kNullBuffer:
        kit.reports.push_back(KitFormat(kNullParentBufferLine, static_cast<unsigned>(in.dataLength),
                                        static_cast<unsigned>(in.sourceId)));
        return kEventRefused;
    case ParentSend::kSend:
        break;
    }
    int chosen = kit.results[kDvrKitParent].load();
    return chosen != DVR_KIT_AS_CORE ? chosen : kEventOk;
}

int BlockTag(DvrKit& kit, const _EventParmsIn& in)
{
    kit.blockedTags.insert(in.tag);
    return kEventOk;
}

int Broadcast(DvrKit& kit, const _EventParmsIn& in)
{
    kit.blockedTags.erase(in.tag);
    if (kit.closing.load())
        return kEventRefused;
    int chosen = kit.results[kDvrKitBroadcast].load();
    return chosen != DVR_KIT_AS_CORE ? chosen : kEventOk;
}

// The core's order: the stop, stream admission, then the tag rules (a tag
// only from a broadcast's Read, and not a blocked one).
int Queue(DvrKit& kit, const _EventParmsIn& in, EventClass of)
{
    if (kit.closing.load())
        return kEventRefused;
    const int kind = KindOf(of);
    const int chosen = kit.results[kind].load();
    if (chosen != DVR_KIT_AS_CORE) {
        if (kind == kDvrKitStream && chosen != kEventOk)
            kit.openStreams.erase(in.sourceId);
        return chosen;
    }
    if (kind == kDvrKitStream) {
        int admission = AdmitStreamEvent(kit.openStreams, in.sourceId, in.streamStart == 1, kit.throttled.load());
        if (admission != kEventOk)
            return admission;
    }
    if (in.tag != 0 &&
        (kit.blockedTags.count(in.tag) != 0 || kit.handlerThreads.count(std::this_thread::get_id()) == 0))
        return kEventRefused;
    return kEventOk;
}

int Answer(DvrKit& kit, const _EventParmsIn& in, EventClass of)
{
    switch (of.route) {
    case EventRoute::kRelease:
        Release(kit, in.data, in.sourceId);
        return kEventOk;
    case EventRoute::kToParent:
        return PassToParent(kit, in);
    case EventRoute::kBlockTag:
        return BlockTag(kit, in);
    case EventRoute::kBroadcast:
        return Broadcast(kit, in);
    case EventRoute::kLevelQuery:
        return kit.LevelAt(DVR_SOURCE_INDEX(in.sourceId));
    case EventRoute::kLogLine:
    case EventRoute::kQueued:
        break;
    }
    return Queue(kit, in, of);
}

// A copy with a NUL after it, so that a text can be read as a C string.
std::unique_ptr<char[]> CopyWithNul(const void* data, uint32_t length)
{
    if (data == nullptr || length == 0)
        return nullptr;
    std::unique_ptr<char[]> copy(new char[length + 1]);
    std::memcpy(copy.get(), data, length);
    copy[length] = '\0';
    return copy;
}

}  // namespace

int DvrKit::Receive(const _EventParmsIn& in, _EventParmsOut& out)
{
    KitRecord record;
    const EventClass of = ClassOf(in);
    const EventRoute route = of.route;
    // A released buffer may be freed by the answer: its address is kept,
    // its contents are not read.
    if (route != EventRoute::kRelease)
        record.payload = CopyWithNul(in.data, in.dataLength);
    std::lock_guard<std::mutex> lock(mutex);
    const int result = Answer(*this, in, of);
    out.result = result;

    record.original = in;
    record.original.data = nullptr;
    DvrKitEvent& event = record.event;
    event.sequence = static_cast<uint32_t>(events.size());
    event.flags = in.flags;
    event.type = in.type;
    event.sourceId = in.sourceId;
    event.tag = in.tag;
    event.level = in.level;
    event.streamStart = in.streamStart;
    event.dataLength = in.dataLength;
    event.data = route == EventRoute::kRelease ? in.data : record.payload.get();
    event.result = result;
    event.thread = ThreadKind(*this, std::this_thread::get_id());
    event.threadId = pthread_self();
    event.kind = KindOf(of);
    if (route == EventRoute::kLevelQuery) {
        event.sequence = static_cast<uint32_t>(levelQueries.size());
        levelQueries.push_back(event);
        return 0;
    }
    if (route == EventRoute::kLogLine)
        logLines.push_back(events.size());
    if (route == EventRoute::kToParent && result == kEventOk)
        packets.push_back(events.size());
    if ((route == EventRoute::kLogLine || route == EventRoute::kQueued) && result == kEventOk)
        queued.push_back(events.size());
    events.push_back(std::move(record));
    recorded.notify_all();
    return route == EventRoute::kBroadcast && result == kEventOk ? kRouteBroadcast : 0;
}

extern "C" {

int DvrKitSend(DvrKit* kit, const _EventParmsIn* event)
{
    _EventParmsIn in = *event;
    _EventParmsOut out;
    std::memset(&out, 0, sizeof out);
    if (kit->Receive(in, out) == DvrKit::kRouteBroadcast)
        DvrKitBroadcast(kit, &in, 1);
    return out.result;
}

void DvrKitSetRouting(DvrKit* kit, int on) { kit->routing.store(on != 0); }

// The main loop's work, on the test's thread: the queued events in order,
// each to every plugin that the core would give it to.
size_t DvrKitRunQueue(DvrKit* kit)
{
    size_t delivered = 0;
    for (; delivered < kMaxQueueRun; ++delivered) {
        _EventParmsIn event;
        {
            std::lock_guard<std::mutex> lock(kit->mutex);
            if (kit->queueNext == kit->queued.size())
                return delivered;
            const KitRecord& record = kit->events[kit->queued[kit->queueNext++]];
            event = record.original;
            event.data = record.payload.get();
            if (event.data == nullptr)
                event.dataLength = 0;
        }
        DvrKitDeliver(kit, &event, nullptr);
    }
    kit->Report(KitFormat("the event queue was not empty after %zu deliveries", delivered));
    return delivered;
}

}  // extern "C"
