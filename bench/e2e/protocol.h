// What the end-to-end benchmark program (the parent on the core's socket)
// and its plugin inside the real core say to each other. The program sends
// commands as parent packets addressed to the driver plugin; the plugins
// answer with reports sent to the parent through the event function. Both
// sides are built from one tree, the core under test may be any revision:
// only the plugin interface is shared with it, and that never changes.
#pragma once

#include <time.h>

#include <cstdint>

namespace e2e {

inline int64_t Now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Sleeps until shortly before `deadline`, then spins the rest: a sleep
// ends tens of microseconds late, which would blur paced loads.
inline void PaceUntil(int64_t deadline)
{
    constexpr int64_t kSpinStretch = 80000;
    if (deadline - Now() > kSpinStretch) {
        const int64_t until = deadline - kSpinStretch;
        timespec at{time_t(until / 1000000000), long(until % 1000000000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    }
    while (Now() < deadline) {
    }
}

// Plugin file names are "e2e_<number>_<role>.so"; the ID is number << 16.
constexpr uint32_t kDriverNumber = 1;   // worker thread, commands, references
constexpr uint32_t kReaderNumber = 2;   // Read of broadcasts
constexpr uint32_t kFirstCounter = 10;  // Write of queued events, counting
constexpr int kMaxCounters = 8;

// Type bits of the benchmark's events (category 1). Every counter takes
// kTypeAll, only the first counter kTypeOne; the reader takes broadcasts.
constexpr uint32_t kCategory = 0x0002;
constexpr uint32_t kTypeAll = 0x04;
constexpr uint32_t kTypeOne = 0x10;
constexpr uint32_t kTypeBroadcast = 0x20;

// Parent packet kinds (any kind but 7 and 8 is relayed to the plugin).
constexpr uint32_t kCommandKind = 0x100;
constexpr uint32_t kRelayKind = 0x101;

enum class Op : uint32_t {
    Flood = 1,       // queued events from `threads` plugin threads
    Sends = 2,       // sends to the parent, paced or in bursts
    LevelQuery = 3,  // the bare event-function query, timed in the plugin
    LogFiltered = 4, // log lines below the source's level
    LogPassed = 5,   // log lines written to the console and queued
    Broadcast = 6,   // broadcasts to the reader's Read, paced
    BareThread = 7,  // the reference: a detached thread per message, paced
    Relay = 8,       // packets from the parent to the driver's IOCTL
    TimedFlood = 9,  // queued events, paced or in bursts, each timed to its Write
};

// How messages are offered: `perSecond` a second, or (perSecond 0) `bursts`
// bursts of `burstSize` back to back, 20 ms apart.
struct Load {
    int64_t perSecond = 0;
    int64_t count = 0;  // paced: the number of messages
    int64_t bursts = 0;
    int64_t burstSize = 0;
    int64_t Messages() const { return perSecond > 0 ? count : bursts * burstSize; }
};

constexpr int64_t kBurstPause = 20000000;

// Offers `load` by calling `send(sequence, burst)` at the paced times or
// in bursts.
template <typename Send>
void Offer(const Load& load, Send&& send)
{
    if (load.perSecond > 0) {
        const int64_t start = Now(), period = 1000000000 / load.perSecond;
        for (int64_t i = 0; i < load.count; ++i) {
            PaceUntil(start + i * period);
            send(i, 0);
        }
        return;
    }
    int64_t sequence = 0;
    for (int64_t burst = 0; burst < load.bursts; ++burst) {
        for (int64_t i = 0; i < load.burstSize; ++i)
            send(sequence++, uint32_t(burst));
        PaceUntil(Now() + kBurstPause);
    }
}

struct Command {
    uint32_t header[4];  // length, target, kind, extra
    Op op;
    uint32_t threads;
    uint32_t type;       // Flood: kTypeAll or kTypeOne
    uint32_t flood;      // Flood: a number that tells floods apart
    Load load;
};

// The payload of a queued event: every event of a flood carries the
// flood's start, so a counter needs no state beyond its count.
struct FloodEvent {
    uint32_t flood;
    uint32_t timed;      // 1: `stamp` is the event's own send time, to be timed
    int64_t total;
    int64_t start;
    int64_t stamp;
    char filler[32];     // 64 bytes, the in-process benchmarks' size
};

// A timed message (send to the parent, relayed packet, broadcast): its
// sender's clock reading, for the receiver's latency.
constexpr uint32_t kMessageMagic = 0x4d453245;  // "E2EM"
struct Message {
    uint32_t magic;
    uint32_t burst;
    int64_t sequence;
    int64_t stamp;
    char filler[40];
};

inline Message TimedMessage(int64_t sequence, uint32_t burst)
{
    Message message{};
    message.magic = kMessageMagic;
    message.burst = burst;
    message.sequence = sequence;
    message.stamp = Now();
    return message;
}

constexpr uint32_t kReportMagic = 0x52453245;   // "E2ER"
struct Report {
    uint32_t magic = kReportMagic;
    Op op;
    uint32_t from;       // plugin number
    uint32_t flood;
    int64_t count = 0;   // messages that arrived (or calls made)
    int64_t start = 0;   // flood: its start; timed calls: nanoseconds taken
    int64_t end = 0;     // flood: the last delivery
    int64_t p50 = 0, p99 = 0, max = 0;  // latencies in nanoseconds
};

}  // namespace e2e
