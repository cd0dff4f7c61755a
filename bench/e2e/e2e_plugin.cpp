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
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dvrcore/plugin.h"
#include "protocol.h"
#include "samples.h"

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace e2e;

enum class Role { Driver, Reader, Counter, Unknown };

struct Identity {
    uint32_t number = 0;
    Role role = Role::Unknown;
};

Identity OwnIdentity()
{
    Dl_info info;
    Identity identity;
    if (dladdr(reinterpret_cast<void*>(&OwnIdentity), &info) == 0 || info.dli_fname == nullptr)
        return identity;
    const char* name = std::strrchr(info.dli_fname, '/');
    name = name != nullptr ? name + 1 : info.dli_fname;
    unsigned number = 0;
    char role[32] = "";
    if (std::sscanf(name, "e2e_%u_%31[a-z]", &number, role) != 2)
        return identity;
    identity.number = number;
    const std::string text = role;
    identity.role = text == "driver" ? Role::Driver : text == "reader" ? Role::Reader
                  : text == "counter" ? Role::Counter : Role::Unknown;
    return identity;
}

const Identity self = OwnIdentity();
EventFunc eventFunc = nullptr;
uint32_t ownId() { return self.number << 16; }

_EventParmsIn EventRecord(uint32_t sourceId, uint32_t flags, uint32_t type, void* data, uint32_t length)
{
    _EventParmsIn event{};
    event.size = sizeof event;
    event.version = 1;
    event.dataLength = length;
    event.data = data;
    event.sourceId = sourceId;
    event.flags = flags;
    event.type = type;
    return event;
}

int32_t SendEvent(_EventParmsIn& event)
{
    _EventParmsOut reply{sizeof reply, 1, 0};
    eventFunc(&event, &reply);
    return reply.result;
}

// The buffer becomes the core's, which sends it to the parent and frees it.
void SendToParent(const void* bytes, size_t length)
{
    void* copy = std::malloc(length);
    if (copy == nullptr)
        return;
    std::memcpy(copy, bytes, length);
    _EventParmsIn event = EventRecord(ownId(), kEventSendToParent, 0, copy, uint32_t(length));
    SendEvent(event);
}

void SendReport(Report report)
{
    report.from = self.number;
    SendToParent(&report, sizeof report);
}

void SendLatencies(Op op, Samples& samples)
{
    samples.Finish();
    Report report;
    report.op = op;
    report.count = samples.Count();
    report.p50 = samples.Quantile(0.50);
    report.p99 = samples.Quantile(0.99);
    report.max = samples.Max();
    report.end = Now();
    SendReport(report);
}

// --- the driver's commands ---

void Flood(const Command& command)
{
    const int64_t total = command.load.count;
    const int64_t start = Now();
    std::atomic<int64_t> refused{0};
    auto produce = [&](int64_t events) {
        FloodEvent payload{};
        payload.flood = command.flood;
        payload.total = total;
        payload.start = start;
        for (int64_t i = 0; i < events; ++i) {
            _EventParmsIn event = EventRecord(ownId(), kCategory, command.type, &payload, sizeof payload);
            if (SendEvent(event) != kEventOk)
                refused.fetch_add(1);
        }
    };
    const int64_t threads = std::max<uint32_t>(command.threads, 1);
    std::vector<std::thread> producers;
    for (int64_t t = 1; t < threads; ++t)
        producers.emplace_back(produce, total / threads);
    produce(total - (threads - 1) * (total / threads));  // this thread is the first producer
    for (std::thread& producer : producers)
        producer.join();
    Report report;
    report.op = Op::Flood;
    report.flood = command.flood;
    report.count = refused.load();  // the program expects none
    SendReport(report);
}

// Queued events offered at a pace or in bursts, each with its own send time.
void TimedFlood(const Command& command)
{
    FloodEvent payload{};
    payload.flood = command.flood;
    payload.timed = 1;
    payload.total = command.load.Messages();
    payload.start = Now();
    Offer(command.load, [&](int64_t, uint32_t) {
        payload.stamp = Now();
        _EventParmsIn event = EventRecord(ownId(), kCategory, command.type, &payload, sizeof payload);
        SendEvent(event);
    });
}

void Sends(const Command& command)
{
    Offer(command.load, [](int64_t sequence, uint32_t burst) {
        const Message message = TimedMessage(sequence, burst);
        SendToParent(&message, sizeof message);
    });
}

// Times `count` calls of the event function with one record.
void TimedCalls(Op op, int64_t count, _EventParmsIn event)
{
    const int64_t start = Now();
    for (int64_t i = 0; i < count; ++i) {
        _EventParmsIn copy = event;
        SendEvent(copy);
    }
    Report report;
    report.op = op;
    report.count = count;
    report.start = Now() - start;
    SendReport(report);
}

char logText[] = "a benchmark line of about the length of a plugin's status line";

_EventParmsIn LogLine(int32_t level)
{
    _EventParmsIn event = EventRecord(ownId(), kEventFlagLog, kEventTypeLogText | kEventTypeBit24,
                                      logText, sizeof logText);
    event.level = level;
    return event;
}

Samples threadSamples;

void* BareThreadBody(void* block)
{
    const int64_t arrived = Now();
    const int64_t latency = arrived - static_cast<Message*>(block)->stamp;
    const int64_t total = static_cast<Message*>(block)->burst;
    std::free(block);
    if (threadSamples.Record(latency) == total)
        SendLatencies(Op::BareThread, threadSamples);
    return nullptr;
}

// The least a broadcast must do: copy the payload and start a detached
// thread whose first instruction is the receiving end.
void BareThreads(const Command& command)
{
    const int64_t total = command.load.Messages();
    threadSamples.Reset(total);
    Offer(command.load, [total](int64_t sequence, uint32_t) {
        Message message = TimedMessage(sequence, uint32_t(total));
        void* block = std::malloc(sizeof message);
        std::memcpy(block, &message, sizeof message);
        pthread_t thread;
        pthread_attr_t detached;
        pthread_attr_init(&detached);
        pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
        if (pthread_create(&thread, &detached, BareThreadBody, block) != 0)
            std::free(block);
        pthread_attr_destroy(&detached);
    });
}

void Broadcasts(const Command& command)
{
    const int64_t total = command.load.Messages();
    Offer(command.load, [&command, total](int64_t sequence, uint32_t) {
        Message message = TimedMessage(sequence, uint32_t(total));
        std::memcpy(message.filler, &command.flood, sizeof command.flood);
        _EventParmsIn event = EventRecord(0, kCategory, kTypeBroadcast, &message, sizeof message);
        SendEvent(event);
    });
}

void Run(const Command& command)
{
    switch (command.op) {
    case Op::Flood: Flood(command); break;
    case Op::Sends: Sends(command); break;
    case Op::LevelQuery:
        TimedCalls(command.op, command.load.count,
                   EventRecord(ownId(), kEventFlagLog, kEventTypeLevelQuery, nullptr, 0));
        break;
    case Op::LogFiltered: TimedCalls(command.op, command.load.count, LogLine(kLogDebug)); break;
    case Op::LogPassed: TimedCalls(command.op, command.load.count, LogLine(kLogWarning)); break;
    case Op::Broadcast: Broadcasts(command); break;
    case Op::BareThread: BareThreads(command); break;
    case Op::TimedFlood: TimedFlood(command); break;
    case Op::Relay: break;  // handled on the I/O thread
    }
}

// The worker thread waits for commands, which arrive on the I/O thread.
std::mutex commandsMutex;
std::condition_variable commandsChanged;
std::deque<Command> commands;
bool closed = false;

void WorkerLoop()
{
    std::unique_lock<std::mutex> lock(commandsMutex);
    for (;;) {
        commandsChanged.wait(lock, [] { return closed || !commands.empty(); });
        if (closed)
            return;
        const Command command = commands.front();
        commands.pop_front();
        lock.unlock();
        Run(command);
        lock.lock();
    }
}

Samples relaySamples;
int64_t relayExpected = 0;

void OnParentPacket(const uint8_t* packet, uint32_t length)
{
    uint32_t header[4];
    if (length < sizeof header)
        return;
    std::memcpy(header, packet, sizeof header);
    if (header[2] == kRelayKind && length >= sizeof header + sizeof(Message)) {
        Message message;
        std::memcpy(&message, packet + sizeof header, sizeof message);
        if (relaySamples.Record(Now() - message.stamp) == relayExpected)
            SendLatencies(Op::Relay, relaySamples);
        return;
    }
    if (header[2] != kCommandKind || length < sizeof(Command))
        return;
    Command command;
    std::memcpy(&command, packet, sizeof command);
    if (command.op == Op::Relay) {  // prepares the relayed packets that follow it
        relayExpected = command.load.Messages();
        relaySamples.Reset(relayExpected);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(commandsMutex);
        commands.push_back(command);
    }
    commandsChanged.notify_one();
}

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

void OnQueuedEvent(int64_t arrived, const FloodEvent& event)
{
    if (event.flood != countedFlood) {
        countedFlood = event.flood;
        counted = 0;
        if (event.timed != 0)
            queuedSamples.Reset(event.total);
    }
    if (event.timed != 0) {
        if (queuedSamples.Record(arrived - event.stamp) == event.total)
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
    eventFunc = request->eventFunc;
    reply->id = ownId();
    switch (self.role) {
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
        reply->subscriptionMasks[1] = kTypeAll | (self.number == kFirstCounter ? kTypeOne : 0);
        break;
    case Role::Unknown: reply->loadError = 1; return 1;
    }
    return 0;
}

EXPORT int Open(void*, void*) { return 0; }
EXPORT int Unload(void*, void*) { return 0; }

EXPORT int Close(void*, void*)
{
    {
        std::lock_guard<std::mutex> lock(commandsMutex);
        closed = true;
    }
    commandsChanged.notify_all();
    return 0;
}

EXPORT int IOCTL(void* in, void*)
{
    auto* request = static_cast<_IoctlParmsIn*>(in);
    if (request->code == kIoctlWorkerThread && self.role == Role::Driver)
        WorkerLoop();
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
    const int64_t arrived = Now();
    auto* request = static_cast<_WriteParmsIn*>(in);
    FloodEvent event;
    if (request->data == nullptr || request->dataLength < sizeof event)
        return 0;
    std::memcpy(&event, request->data, sizeof event);
    OnQueuedEvent(arrived, event);
    return 0;
}
