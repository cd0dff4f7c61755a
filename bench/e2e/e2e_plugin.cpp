// The plugin of the end-to-end benchmarks, copied into the core's install
// tree as e2e_<number>_<role>.so (protocol.h). Roles:
//   driver   its worker thread runs the commands that the benchmark program
//            sends as parent packets: floods of queued events, sends to the
//            parent, log lines, broadcasts and the bare thread-start
//            reference; its IOCTL times the relayed packets;
//   reader   its Read, run by a handler thread per broadcast, times the
//            broadcast from its first instruction;
//   counter  its Write counts a flood's events and reports the last one.
// Every figure goes back to the program as a Report sent to the parent.
#include <cstring>
#include <mutex>
#include <vector>

#include "plugin_events.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace e2e;

// --- the reader's broadcasts ---

std::mutex broadcastMutex;
uint32_t broadcastRun = 0;
int64_t broadcastCount = 0;
std::vector<int64_t> broadcastLatencies;

void OnBroadcast(int64_t arrived, const Message& message)
{
    uint32_t run;
    std::memcpy(&run, message.filler, sizeof run);
    std::lock_guard<std::mutex> lock(broadcastMutex);
    const int64_t total = message.burst;
    if (run != broadcastRun) {  // the previous run has all arrived: its report came first
        broadcastRun = run;
        broadcastCount = 0;
        broadcastLatencies.assign(size_t(total), 0);
    }
    if (broadcastCount < total)
        broadcastLatencies[size_t(broadcastCount)] = arrived - message.stamp;
    if (++broadcastCount == total) {
        Samples samples;
        samples.Reset(total);
        for (int64_t latency : broadcastLatencies)
            samples.Record(latency);
        SendLatencies(Op::Broadcast, samples);
    }
}

// --- the counters ---

// Only the main loop calls Write: no lock.
uint32_t countedFlood = 0;
int64_t counted = 0;
Samples queuedSamples;  // of timed floods alone, so that plain floods allocate nothing here

// A plain flood reads the clock at its last event alone, as the bare
// queue's counting function does: a clock read per Write would cost the
// main loop more than the delivery it times (a third of its samples with
// eight subscribers).
void OnQueuedEvent(const FloodEvent& event)
{
    if (event.flood != countedFlood) {
        countedFlood = event.flood;
        counted = 0;
        if (event.timed != 0)
            queuedSamples.Reset(event.total);
    }
    if (event.timed != 0) {
        if (queuedSamples.Record(Now() - event.stamp) == event.total)
            SendLatencies(Op::TimedFlood, queuedSamples);
        return;
    }
    if (++counted == event.total) {
        Report report;
        report.op = Op::Flood;
        report.flood = event.flood;
        report.count = counted;
        report.start = event.start;
        report.end = Now();
        SendReport(report);
    }
}

}  // namespace

EXPORT int Load(void* in, void* out)
{
    auto* request = static_cast<_LoadParmsIn*>(in);
    auto* reply = static_cast<_LoadParmsOut*>(out);
    SetEventFunc(request->eventFunc);
    reply->id = OwnId();
    switch (Self().role) {
    case Role::Driver:
        reply->workerEnabled = 1;
        reply->defaultLogLevel = kLogWarning;  // so that debug lines are filtered out
        break;
    case Role::Reader:
        reply->readEnabled = 1;
        reply->subscriptionMasks[1] = kTypeBroadcast;
        break;
    case Role::Counter:
        reply->writeEnabled = 1;
        reply->subscriptionMasks[1] = kTypeAll | (Self().number == kFirstCounter ? kTypeOne : 0);
        break;
    case Role::Unknown: reply->loadError = 1; return 1;
    }
    return 0;
}

EXPORT int Open(void*, void*) { return 0; }
EXPORT int Unload(void*, void*) { return 0; }

EXPORT int Close(void*, void*)
{
    StopWorker();
    return 0;
}

EXPORT int IOCTL(void* in, void*)
{
    auto* request = static_cast<_IoctlParmsIn*>(in);
    if (request->code == kIoctlWorkerThread && Self().role == Role::Driver)
        RunWorker();
    else if (request->code == kIoctlIpcPacket && request->data != nullptr)
        OnParentPacket(static_cast<const uint8_t*>(request->data), request->dataLength);
    return 0;
}

EXPORT int Read(void* in, void*)
{
    const int64_t arrived = Now();
    auto* request = static_cast<_ReadParmsIn*>(in);
    Message message;
    if (request->data == nullptr || request->dataLength < sizeof message)
        return 0;  // the reader thread's own call
    std::memcpy(&message, request->data, sizeof message);
    if (message.magic == kMessageMagic)
        OnBroadcast(arrived, message);
    return 0;
}

EXPORT int Write(void* in, void*)
{
    auto* request = static_cast<_WriteParmsIn*>(in);
    FloodEvent event;
    if (request->data == nullptr || request->dataLength < sizeof event)
        return 0;
    std::memcpy(&event, request->data, sizeof event);
    OnQueuedEvent(event);
    return 0;
}
