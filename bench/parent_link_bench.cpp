// The parent link, over a Unix sequenced-packet socketpair as the core
// inherits it from its parent:
//   relay: the parent sends 1 KiB packets that the core's reader relays to
//          the addressed plugin's IOCTL, beside a plain recv loop;
//   send:  a plugin hands 1 KiB malloc buffers to the core, whose writer
//          sends them to the parent, beside a plain send loop.
// One iteration is a batch that ends when its last packet has arrived.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "bench_harness.h"
#include "bench_sync.h"
#include "ipc/packet.h"
#include "socket_pair.h"

namespace {

constexpr int64_t kBatch = 4096;
constexpr uint32_t kPacketSize = 1024;
constexpr uint32_t kPluginId = 0x30000;

Countdown arrived;

int CountingIoctl(void* in, void*)
{
    if (static_cast<_IoctlParmsIn*>(in)->code == kIoctlIpcPacket)
        arrived.Tick();
    return 0;
}

std::string RelayedPacket()
{
    // Plugin number 3 in bits 20 to 31 addresses the plugin with ID 0x30000.
    return BuildIpcPacket(1, DVR_SOURCE_INDEX(kPluginId) << 20, 0, std::string(kPacketSize - kIpcHeaderSize, 'p'));
}

// The parent's side of the relay benchmarks: sends the batch, then waits
// for its last packet to reach the receiving end.
void SendBatches(benchmark::State& state, int fd)
{
    const std::string packet = RelayedPacket();
    RunBatchLoop(state, arrived, kBatch, [fd, &packet] {
        for (int64_t i = 0; i < kBatch; ++i)
            if (send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(packet.size()))
                return false;
        return true;
    });
    state.SetBytesProcessed(state.iterations() * kBatch * kPacketSize);
}

void BM_Relay_Core(benchmark::State& state)
{
    SocketPair pair;
    BenchHarness harness;
    harness.AddPlugin(kPluginId, nullptr, nullptr, CountingIoctl);
    harness.AttachParent(pair.TakeCoreEnd());
    SendBatches(state, pair.parent());
}

// Receives packets into a 64 KiB buffer until the other end closes.
void ReceiveLoop(int fd)
{
    std::vector<uint8_t> buffer(kIpcBufferSize);
    while (recv(fd, buffer.data(), buffer.size(), 0) > 0)
        arrived.Tick();
}

void BM_Relay_ReferenceRecvLoop(benchmark::State& state)
{
    SocketPair pair;
    std::thread receiver(ReceiveLoop, pair.fds[1]);
    SendBatches(state, pair.parent());
    shutdown(pair.parent(), SHUT_RDWR);
    receiver.join();
}

// The parent's side of the send benchmarks: counts every packet it receives.
class Parent {
public:
    explicit Parent(int fd) : fd_(fd), thread_(ReceiveLoop, fd) {}
    ~Parent()
    {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
    }

private:
    int fd_;
    std::thread thread_;
};

template <typename SendOne>
void RunSends(benchmark::State& state, SendOne&& sendOne)
{
    ProducerPool producer(1, sendOne);
    RunBatchLoop(state, arrived, kBatch, [&producer] {
        producer.Run(kBatch);
        return true;
    });
    state.SetBytesProcessed(state.iterations() * kBatch * kPacketSize);
}

// The plugin's share is part of the figure: each buffer is a malloc copy
// of the packet, which the core takes over and frees after the send.
void BM_Send_Core(benchmark::State& state)
{
    SocketPair pair;
    Parent parent(pair.parent());
    BenchHarness harness;
    harness.AttachParent(pair.TakeCoreEnd());
    const std::string packet = RelayedPacket();
    RunSends(state, [&packet] {
        void* buffer = std::malloc(packet.size());
        std::memcpy(buffer, packet.data(), packet.size());
        _EventParmsIn event = EventRecord(kPluginId, kEventSendToParent, 0);
        event.data = buffer;
        event.dataLength = static_cast<uint32_t>(packet.size());
        _EventParmsOut reply = BlankRecord<_EventParmsOut>();
        BenchEventEntry(&event, &reply);
    });
}

void BM_Send_ReferenceSendLoop(benchmark::State& state)
{
    SocketPair pair;
    Parent parent(pair.parent());
    const std::string packet = RelayedPacket();
    const int fd = pair.fds[1];
    RunSends(state, [&packet, fd] { send(fd, packet.data(), packet.size(), MSG_NOSIGNAL); });
}

}  // namespace

BENCHMARK(BM_Relay_Core)->Name("parent/relay/core")->UseRealTime();
BENCHMARK(BM_Relay_ReferenceRecvLoop)->Name("parent/relay/reference-recv")->UseRealTime();
BENCHMARK(BM_Send_Core)->Name("parent/send/core")->UseRealTime();
BENCHMARK(BM_Send_ReferenceSendLoop)->Name("parent/send/reference-send")->UseRealTime();
