// The driver's commands, run by its worker thread as the benchmark program
// sends them (the relayed packets alone are timed on the I/O thread, in
// the driver's IOCTL), and the bare thread-start reference.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "plugin_events.h"

namespace e2e {

namespace {

// Sends the events from several threads at once, all carrying the same total and start time, and
// reports how many were refused.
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
            _EventParmsIn event = EventRecord(OwnId(), kCategory, command.type, &payload, sizeof payload);
            if (SendEvent(event) != kEventOk)
                refused.fetch_add(1);
        }
    };
    // A thread count of 0 is treated as 1.
    const int64_t threads = std::max<uint32_t>(command.threads, 1);
    std::vector<std::thread> producers;
    for (int64_t t = 1; t < threads; ++t)
        producers.emplace_back(produce, total / threads);
    // The first producer also takes the remainder: 10 events on 3 threads are sent as 3, 3 and 4.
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
        // The one payload is stamped again for every event, so each carries its own send time
        // while the start stays that of the whole flood.
        payload.stamp = Now();
        _EventParmsIn event = EventRecord(OwnId(), kCategory, command.type, &payload, sizeof payload);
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
        // Each call gets a fresh copy, so whatever it may change in the record does not reach the
        // next one.
        _EventParmsIn copy = event;
        SendEvent(copy);
    }
    Report report;
    report.op = op;
    report.count = count;
    // For these operations the field holds the elapsed nanoseconds of all calls together, not a
    // point in time.
    report.start = Now() - start;
    SendReport(report);
}

char logText[] = "a benchmark line of about the length of a plugin's status line";

_EventParmsIn LogLine(int32_t level)
{
    _EventParmsIn event = EventRecord(OwnId(), kEventFlagLog, kEventTypeLogText | kEventTypeBit24,
                                      logText, sizeof logText);
    event.level = level;
    return event;
}

Samples threadSamples;

// Owns the block and frees it. The clock is read first, so that the latency ends where the thread
// begins. The message's burst field carries the expected total, and the thread whose sample
// completes it sends the latencies.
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
    // Reset before the first thread starts, because the threads record into these samples as soon
    // as they run.
    threadSamples.Reset(total);
    Offer(command.load, [total](int64_t sequence, uint32_t) {
        Message message = TimedMessage(sequence, uint32_t(total));
        void* block = std::malloc(sizeof message);
        std::memcpy(block, &message, sizeof message);
        pthread_t thread;
        pthread_attr_t detached;
        pthread_attr_init(&detached);
        pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
        // On success the block belongs to the new thread; if none was started it is freed here.
        if (pthread_create(&thread, &detached, BareThreadBody, block) != 0)
            std::free(block);
        pthread_attr_destroy(&detached);
    });
}

void Broadcasts(const Command& command)
{
    const int64_t total = command.load.Messages();
    Offer(command.load, [&command, total](int64_t sequence, uint32_t) {
        // The burst field carries the total number of broadcasts, and the flood number travels in
        // the filler bytes, so a receiver has both without other state.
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
        // The query has no payload, so its time is that of the event function and its answer
        // alone.
        TimedCalls(command.op, command.load.count,
                   EventRecord(OwnId(), kEventFlagLog, kEventTypeLevelQuery, nullptr, 0));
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
// Guarded by commandsMutex, like the queue.
bool closed = false;

}  // namespace

void RunWorker()
{
    std::unique_lock<std::mutex> lock(commandsMutex);
    for (;;) {
        commandsChanged.wait(lock, [] { return closed || !commands.empty(); });
        // Closing wins over the queue: commands still waiting are not run.
        if (closed)
            return;
        const Command command = commands.front();
        commands.pop_front();
        // Unlocked while the command runs, since a flood can take long and OnParentPacket needs
        // the mutex to queue the next one on the I/O thread.
        lock.unlock();
        Run(command);
        lock.lock();
    }
}

namespace {

// Used by OnParentPacket alone, on the I/O thread, and so kept without a lock.
Samples relaySamples;
int64_t relayExpected = 0;

}  // namespace

// Sorts packets from the parent by the kind in the third header word: relayed messages are timed
// on the spot, commands are queued for the worker. Packets too short for their kind are ignored.
void OnParentPacket(const uint8_t* packet, uint32_t length)
{
    uint32_t header[4];
    if (length < sizeof header)
        return;
    std::memcpy(header, packet, sizeof header);
    if (header[2] == kRelayKind && length >= sizeof header + sizeof(Message)) {
        Message message;
        // Copied out because the packet is a plain byte buffer with no promised alignment for a
        // Message.
        std::memcpy(&message, packet + sizeof header, sizeof message);
        if (relaySamples.Record(Now() - message.stamp) == relayExpected)
            SendLatencies(Op::Relay, relaySamples);
        return;
    }
    if (header[2] != kCommandKind || length < sizeof(Command))
        return;
    Command command;
    std::memcpy(&command, packet, sizeof command);
    // Not queued: the worker might get to it only after the first relayed packets had arrived, and
    // the reset would then discard their samples.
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

// Only asks the worker to end and does not wait: a command already running is finished first, and
// RunWorker returns after it.
void StopWorker()
{
    {
        std::lock_guard<std::mutex> lock(commandsMutex);
        // Set under the mutex, so the worker cannot miss it between testing the condition and
        // going to sleep.
        closed = true;
    }
    commandsChanged.notify_all();
}

}  // namespace e2e
