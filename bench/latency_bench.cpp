// Latency of the core's paths at the rates cameras really send, each beside
// its reference in the same run, every message stamped by its sender:
//   queued:    an event through the event entry to the last subscribed
//              plugin's Write (1 and 8 subscribers), beside the reference
//              queue of reference_queue.h;
//   relay:     a 1 KiB packet from the parent to the plugin's IOCTL, beside
//              a plain recv loop;
//   send:      a plugin's 1 KiB buffer through the core to the parent,
//              beside a plain send loop;
//   broadcast: a broadcast to the first instruction of the handler
//              thread's Read, beside a bare thread start (pthread_create,
//              detached); in bursts, the rate is threads started per second.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "bench_harness.h"
#include "latency.h"
#include "reference_queue.h"
#include "ipc/packet.h"
#include "socket_pair.h"

namespace {

constexpr uint32_t kSenderId = 0x70000;
constexpr uint32_t kPluginId = 0x30000;
constexpr uint32_t kPayloadSize = 64;
constexpr uint32_t kPacketSize = 1024;

LatencyHistogram histogram;
Countdown arrived;

void Arrived(const void* bytes)
{
    histogram.RecordSince(StampIn(bytes));
    arrived.Tick();
}

int IdleEntry(void*, void*) { return 0; }
int RecordingWrite(void* in, void*)
{
    Arrived(static_cast<_WriteParmsIn*>(in)->data);
    return 0;
}
int RecordingReferenceWrite(void* in, void*)
{
    Arrived(static_cast<_EventParmsIn*>(in)->data);
    return 0;
}
int RecordingRead(void* in, void*)
{
    Arrived(static_cast<_ReadParmsIn*>(in)->data);
    return 0;
}
int RecordingIoctl(void* in, void*)
{
    const auto* request = static_cast<_IoctlParmsIn*>(in);
    if (request->code == kIoctlIpcPacket)
        Arrived(static_cast<const uint8_t*>(request->data) + kIpcHeaderSize);
    return 0;
}

// --- queued events ---

void CoreQueued(benchmark::State& state, OfferedLoad load, int subscribers)
{
    BenchHarness harness;
    for (int plugin = 1; plugin <= subscribers; ++plugin)
        harness.AddPlugin(0x10000 * plugin, plugin == subscribers ? RecordingWrite : IdleEntry)
            .info.subscriptionMasks[kBenchMaskIndex] = kBenchType;
    harness.StartMainLoop();
    char payload[kPayloadSize] = {};
    RunOfferedLoad(state, load, histogram, arrived, [&payload] {
        Stamp(payload);
        _EventParmsIn event = BenchEvent(kSenderId, payload, kPayloadSize);
        _EventParmsOut reply{sizeof reply, 1, 0};
        BenchEventEntry(&event, &reply);
    });
}

void ReferenceQueued(benchmark::State& state, OfferedLoad load, int subscribers)
{
    std::vector<PluginEntry> plugins(subscribers - 1, IdleEntry);
    plugins.push_back(RecordingReferenceWrite);
    ReferenceQueue queue(plugins);
    char payload[kPayloadSize] = {};
    RunOfferedLoad(state, load, histogram, arrived, [&queue, &payload] {
        Stamp(payload);
        queue.Send(BenchEvent(kSenderId, payload, kPayloadSize));
    });
}

// --- the parent link ---

// Plugin number 3 in bits 20 to 31 addresses the plugin with ID 0x30000.
std::string Packet()
{
    return BuildIpcPacket(1, DVR_SOURCE_INDEX(kPluginId) << 20, 0, std::string(kPacketSize - kIpcHeaderSize, 'p'));
}

// The offered load as stamped packets sent on `fd`.
void SendPackets(benchmark::State& state, const OfferedLoad& load, int fd)
{
    std::string packet = Packet();
    RunOfferedLoad(state, load, histogram, arrived, [fd, &packet] {
        Stamp(&packet[kIpcHeaderSize]);
        send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
    });
}

// Receives until the other end shuts down, recording each packet.
class Receiver {
public:
    explicit Receiver(int fd) : fd_(fd), thread_([fd] {
        std::vector<uint8_t> buffer(kIpcBufferSize);
        while (recv(fd, buffer.data(), buffer.size(), 0) > ssize_t(kIpcHeaderSize))
            Arrived(buffer.data() + kIpcHeaderSize);
    }) {}
    ~Receiver()
    {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
    }

private:
    int fd_;
    std::thread thread_;
};

void CoreRelay(benchmark::State& state, OfferedLoad load)
{
    SocketPair pair;
    BenchHarness harness;
    harness.AddPlugin(kPluginId, nullptr, nullptr, RecordingIoctl);
    harness.AttachParent(pair.TakeCoreEnd());
    SendPackets(state, load, pair.parent());
}

void ReferenceRelay(benchmark::State& state, OfferedLoad load)
{
    SocketPair pair;
    Receiver receiver(pair.fds[1]);
    SendPackets(state, load, pair.parent());
}

// The plugin's share is part of the figure: each buffer is a malloc copy of
// the packet, which the core takes over and frees after the send.
void CoreSend(benchmark::State& state, OfferedLoad load)
{
    SocketPair pair;
    Receiver parent(pair.parent());
    BenchHarness harness;
    harness.AttachParent(pair.TakeCoreEnd());
    std::string packet = Packet();
    RunOfferedLoad(state, load, histogram, arrived, [&packet] {
        Stamp(&packet[kIpcHeaderSize]);
        void* buffer = std::malloc(packet.size());
        std::memcpy(buffer, packet.data(), packet.size());
        _EventParmsIn event = BenchEvent(kPluginId, buffer, uint32_t(packet.size()));
        event.flags = kEventSendToParent;
        _EventParmsOut reply{sizeof reply, 1, 0};
        BenchEventEntry(&event, &reply);
    });
}

void ReferenceSend(benchmark::State& state, OfferedLoad load)
{
    SocketPair pair;
    Receiver parent(pair.parent());
    SendPackets(state, load, pair.fds[1]);
}

// --- broadcasts ---

void CoreBroadcast(benchmark::State& state, OfferedLoad load)
{
    BenchHarness harness;
    harness.AddPlugin(kPluginId, nullptr, RecordingRead).info.subscriptionMasks[kBenchMaskIndex] = kBenchType;
    char payload[kPayloadSize] = {};
    RunOfferedLoad(state, load, histogram, arrived, [&payload] {
        Stamp(payload);
        _EventParmsIn event = BenchEvent(0, payload, kPayloadSize);
        _EventParmsOut reply{sizeof reply, 1, 0};
        BenchEventEntry(&event, &reply);
    });
    // ~BenchHarness waits for the handler threads to end.
}

// The bare thread's body gets the stamp as its argument (a malloc copy, as
// the core copies the payload); the threads still running are counted, so
// that none outlives the benchmark.
std::atomic<int> bareThreads{0};

void* BareThread(void* stamp)
{
    Arrived(stamp);
    std::free(stamp);
    bareThreads.fetch_sub(1);
    return nullptr;
}

void ReferenceBroadcast(benchmark::State& state, OfferedLoad load)
{
    RunOfferedLoad(state, load, histogram, arrived, [] {
        void* stamp = std::malloc(sizeof(int64_t));
        Stamp(stamp);
        bareThreads.fetch_add(1);
        pthread_t thread;
        if (pthread_create(&thread, nullptr, BareThread, stamp) == 0) {
            pthread_detach(thread);
        } else {
            bareThreads.fetch_sub(1);
            std::free(stamp);
        }
    });
    while (bareThreads.load() != 0)
        std::this_thread::yield();
}

void Register(const std::string& name, void (*run)(benchmark::State&, OfferedLoad), OfferedLoad load)
{
    benchmark::RegisterBenchmark((name + "/load:" + load.name).c_str(), run, load)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
}

// Each case beside its reference, so that the two run one after the other
// under the same conditions.
const int kRegistered = [] {
    const OfferedLoad events[] = {{"10k", 10000, 0, 0}, {"100k", 100000, 0, 0}, {"burst", 0, 10, 1000}};
    for (int subscribers : {1, 8}) {
        for (const OfferedLoad& load : events) {
            const std::string suffix = "/subscribers:" + std::to_string(subscribers) + "/load:" + load.name;
            for (auto [side, run] : {std::pair{"core", CoreQueued}, std::pair{"reference", ReferenceQueued}})
                benchmark::RegisterBenchmark((std::string("latency/queued/") + side + suffix).c_str(), run, load,
                                             subscribers)
                    ->Iterations(1)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
        }
    }
    for (const OfferedLoad& load : events) {
        Register("latency/relay/core", CoreRelay, load);
        Register("latency/relay/reference-recv", ReferenceRelay, load);
    }
    for (const OfferedLoad& load : events) {
        Register("latency/send/core", CoreSend, load);
        Register("latency/send/reference-send", ReferenceSend, load);
    }
    const OfferedLoad broadcasts[] = {{"100", 100, 0, 0, 3}, {"1k", 1000, 0, 0}, {"burst", 0, 5, 200}};
    for (const OfferedLoad& load : broadcasts) {
        Register("latency/broadcast/core", CoreBroadcast, load);
        Register("latency/broadcast/reference-thread", ReferenceBroadcast, load);
    }
    return 0;
}();

}  // namespace
