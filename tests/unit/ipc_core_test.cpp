// The reader and the writer inside a core object, on a real socketpair, with
// hand-made plugin records: what cannot be seen from outside the process.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "core/dvrcore.h"
#include "ipc/packet.h"
#include "recording_core.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;

struct IoctlCall {
    int plugin;
    _IoctlParmsIn in;
    _IoctlParmsOut out;  // as the core prepared it
    std::string packet;
};
std::vector<IoctlCall> ioctlCalls;  // the fakes run on the test's thread only
int ioctlReturn = 0, ioctlError = 0;

template <int N>
int FakeIoctl(void* in, void* out)
{
    auto* request = static_cast<_IoctlParmsIn*>(in);
    auto* reply = static_cast<_IoctlParmsOut*>(out);
    ioctlCalls.push_back({N, *request, *reply,
                          std::string(static_cast<const char*>(request->data), request->dataLength)});
    reply->error = ioctlError;
    return ioctlReturn;
}

class IpcInCore : public testing::Test {
protected:
    void SetUp() override
    {
        ioctlCalls.clear();
        ioctlReturn = ioctlError = 0;
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
        parent = ends[0];
        ASSERT_TRUE(core.parentLink.Attach(ends[1]));
    }
    void TearDown() override
    {
        core.parentLink.FreeSendQueue();
        if (parent >= 0)
            close(parent);
    }

    void AddPlugin(uint32_t id, PluginEntry ioctl, const std::string& filename)
    {
        PLUGININFO plugin;
        plugin.info.id = id;
        plugin.IOCTL = ioctl;
        plugin.filename = filename;
        core.pluginHost.plugins.push_back(std::move(plugin));
    }

    // Runs the core's I/O service on this thread until `done` or 5 s.
    bool RunUntil(const std::function<bool()>& done)
    {
        return dvrtest::WaitUntil(
            [&] {
                core.ioService.restart();
                core.ioService.run_for(5ms);
                return done();
            },
            5s, 0ms);
    }

    // Runs whatever is ready, until nothing is.
    void Drain()
    {
        do
            core.ioService.restart();
        while (core.ioService.poll() > 0);
    }

    // The writer's entry, called from this thread as the event entry calls it.
    void QueueSend(uint32_t length) { core.parentLink.Send(std::calloc(length, 1), length); }

    void Send(const std::string& bytes) { ASSERT_EQ(send(parent, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size()); }

    std::pair<std::string, std::string> Identity()
    {
        ParentLink::Identity identity = core.parentLink.ParentIdentity();
        return {identity.filename, identity.version};
    }

    dvrtest::RecordingCore core;
    int parent = -1;
};

TEST_F(IpcInCore, EachIdentityReplacesTheNameAndAVersionOnlyWhenItHasOne)
{
    const std::string nul(1, '\0');
    core.parentLink.StartIpcRead();
    struct Step {
        std::string payload, filename, version;
    };
    const std::vector<Step> steps = {
        {"korvad" + nul + "1.2" + nul + "ignored", "korvad", "1.2"},
        {"renamed", "renamed", "1.2"},  // no second field: the version stays
        {"again" + nul, "again", ""},   // an empty second field empties it
        {nul + "3.4", "", "3.4"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::PrintToString(step.payload));
        Send(BuildIpcPacket(kIpcKindIdentity, 0, 0, step.payload));
        ASSERT_TRUE(RunUntil([&] { return Identity() == std::make_pair(step.filename, step.version); }));
    }
    // The start-up wait ends at once on an identity stored before it began.
    EXPECT_TRUE(core.parentLink.WaitForParentIdentity(std::chrono::system_clock::now(), core.stopRequested));
}

// The start-up wait for the identity also ends on a stop request, which
// may come while the wait lasts or before it begins.
TEST_F(IpcInCore, StopRequestEndsTheIdentityWait)
{
    const auto farAway = std::chrono::system_clock::now() + 60s;
    auto wait = std::async(std::launch::async,
                           [&] { return core.parentLink.WaitForParentIdentity(farAway, core.stopRequested); });
    std::this_thread::sleep_for(50ms);  // most often inside the wait by now
    core.RequestStop();
    const bool ended = wait.wait_for(20s) == std::future_status::ready;
    if (!ended)
        core.parentLink.StoreIdentity("late", 4);  // lets the waiter go
    ASSERT_TRUE(ended) << "the stop request did not wake the wait";
    EXPECT_FALSE(wait.get());
}

TEST_F(IpcInCore, RelayPassesTheWholePacketInPlaceWithTheIoctlRecords)
{
    AddPlugin(0x20000, FakeIoctl<0>, "two.so");
    AddPlugin(0x30005, FakeIoctl<1>, "three.so");
    core.parentLink.StartIpcRead();
    std::string packet = BuildIpcPacket(77, 0x3ABCDE, 0x1234, "payload");
    Send(packet);
    ASSERT_TRUE(RunUntil([] { return !ioctlCalls.empty(); }));
    const IoctlCall& call = ioctlCalls.front();
    EXPECT_EQ(call.plugin, 1);
    EXPECT_EQ(call.packet, packet);
    EXPECT_EQ(call.in.data, static_cast<const void*>(core.parentLink.ReceiveBuffer()));
    EXPECT_EQ(call.in.size, sizeof(_IoctlParmsIn));
    EXPECT_EQ(call.in.version, 1u);
    EXPECT_EQ(call.in.code, static_cast<uint32_t>(kIoctlIpcPacket));
    EXPECT_EQ(call.in.argSize, 16u);
    EXPECT_EQ(call.in.argVersion, 1u);
    EXPECT_EQ(call.in.dataLength, packet.size());
    EXPECT_EQ(call.out.size, 28u);
    EXPECT_EQ(call.out.version, 1u);
    EXPECT_EQ(call.out.code, static_cast<uint32_t>(kIoctlIpcPacket));
    EXPECT_EQ(call.out.error, 0);
    EXPECT_EQ(call.out.keep, 0u);
    EXPECT_EQ(call.out.replySize, 8u);
    EXPECT_EQ(call.out.replyVersion, 1u);
}

// A plugin without IOCTL gets no parent packets: the first match decides,
// so a later plugin with the same number does not get it either.
TEST_F(IpcInCore, FirstMatchWithoutIoctlDropsThePacket)
{
    AddPlugin(0x30000, nullptr, "noioctl.so");
    AddPlugin(0x30001, FakeIoctl<1>, "same-number.so");
    AddPlugin(0x40000, FakeIoctl<2>, "four.so");
    core.parentLink.StartIpcRead();
    Send(BuildIpcPacket(9, 0x300000, 0, "dropped"));
    Send(BuildIpcPacket(9, 0x400000, 0, "after"));
    ASSERT_TRUE(RunUntil([] { return !ioctlCalls.empty(); }));
    ASSERT_EQ(ioctlCalls.size(), 1u);
    EXPECT_EQ(ioctlCalls[0].plugin, 2);
}

TEST_F(IpcInCore, FailedIoctlIsLoggedAtDebugAndReadingGoesOn)
{
    core.SetLogLevel(DVR_SOURCE_INDEX(kCoreSourceId), kLogDebug);
    AddPlugin(0x30000, FakeIoctl<0>, "three.so");
    core.parentLink.StartIpcRead();
    for (auto [returned, error] : {std::pair{5, 0}, std::pair{0, 7}, std::pair{0, 0}}) {
        ioctlReturn = returned;
        ioctlError = error;
        size_t before = ioctlCalls.size();
        Send(BuildIpcPacket(9, 0x300000, 0, ""));
        ASSERT_TRUE(RunUntil([&] { return ioctlCalls.size() == before + 1; }));
    }
    std::vector<std::string> lines = core.LevelsAndTexts();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "0 plugin three.so ipc ioctl returned 5 error 0"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "0 plugin three.so ipc ioctl returned 0 error 7"), 1);
    EXPECT_EQ(lines.size(), 2u);
}

// The writer stalls after a failed write: what is queued behind it, and
// what comes later, stays queued until the stop frees it.
TEST_F(IpcInCore, FailedWriteStallsTheQueueUntilStop)
{
    // A send buffer too small for the first packet makes its send fail.
    int small = 4096;
    ASSERT_EQ(setsockopt(core.parentLink.Descriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    QueueSend(60000);
    QueueSend(10);
    ASSERT_TRUE(RunUntil([&] { return core.parentLink.QueuedSends() == 1; }));
    QueueSend(10);
    Drain();  // a write wrongly started would complete here
    EXPECT_EQ(core.parentLink.QueuedSends(), 2u);
    char byte;
    EXPECT_EQ(recv(parent, &byte, 1, MSG_DONTWAIT), -1);
    core.parentLink.FreeSendQueue();
    EXPECT_EQ(core.parentLink.QueuedSends(), 0u);
}

// Senders on four threads take turns, each send after the one before it
// returned, against a socket that fills up (the parent reads slowly):
// sends go out from the senders' threads while nothing is queued and queue
// behind the asynchronous write otherwise, and the parent sees every
// buffer whole, in the order of the sends.
TEST_F(IpcInCore, SendsFromManyThreadsArriveInTheOrderOfTheSends)
{
    int small = 16384;
    ASSERT_EQ(setsockopt(core.parentLink.Descriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    constexpr int kThreads = 4, kSends = 400, kLength = 3000;
    std::thread io([&] {
        auto work = boost::asio::make_work_guard(core.ioService);
        core.ioService.run_for(30s);
    });
    std::atomic<int> turn{0};
    std::vector<std::thread> senders;
    for (int thread = 0; thread < kThreads; ++thread) {
        senders.emplace_back([&, thread] {
            for (int number = thread; number < kSends; number += kThreads) {
                while (turn.load() != number)
                    std::this_thread::yield();
                auto* buffer = static_cast<int*>(std::calloc(kLength, 1));
                buffer[0] = number;
                EXPECT_EQ(core.parentLink.Send(buffer, kLength), kEventOk);
                turn.store(number + 1);
            }
        });
    }
    std::vector<char> packet(kLength * 2);
    for (int number = 0; number < kSends; ++number) {
        if (number % 50 == 0)
            std::this_thread::sleep_for(20ms);  // the socket fills meanwhile
        ASSERT_EQ(recv(parent, packet.data(), packet.size(), 0), kLength) << number;
        int received;
        std::memcpy(&received, packet.data(), sizeof received);
        ASSERT_EQ(received, number);
    }
    for (auto& sender : senders)
        sender.join();
    core.ioService.stop();
    io.join();
    EXPECT_EQ(core.parentLink.QueuedSends(), 0u);
}

// Once the stop has freed the queue, a send (a plugin thread that is late)
// is refused and its buffer freed at once, not left to a writer that has
// ended.
TEST_F(IpcInCore, SendAfterTheStopFreedTheQueueIsRefused)
{
    core.parentLink.FreeSendQueue();
    EXPECT_EQ(core.parentLink.Send(std::calloc(16, 1), 16), kEventRefused);  // a leak shows under ASan
    EXPECT_EQ(core.parentLink.QueuedSends(), 0u);
    char byte;
    EXPECT_EQ(recv(parent, &byte, 1, MSG_DONTWAIT), -1);
}

TEST_F(IpcInCore, SendAfterTheDisconnectIsFreedAtOnce)
{
    core.parentLink.StartIpcRead();
    close(parent);
    parent = -1;
    ASSERT_TRUE(RunUntil([&] { return !core.parentLink.Connected(); }));
    EXPECT_TRUE(core.pipeDisconnected.load());
    EXPECT_TRUE(core.stopRequested.load());
    QueueSend(16);
    Drain();
    EXPECT_EQ(core.parentLink.QueuedSends(), 0u);
}

// Packets already waiting are taken without a new asynchronous receive
// each, in bursts: more of them than one burst takes all arrive, in order,
// and the parent's going away behind them is still seen.
TEST_F(IpcInCore, WaitingPacketsAreAllRelayedInOrderThenTheDisconnect)
{
    AddPlugin(0x30000, FakeIoctl<0>, "three.so");
    constexpr int kPackets = 150;
    for (int i = 0; i < kPackets; ++i)
        Send(BuildIpcPacket(9, 0x300000, 0, std::to_string(i)));
    close(parent);
    parent = -1;
    core.parentLink.StartIpcRead();
    ASSERT_TRUE(RunUntil([&] { return !core.parentLink.Connected(); }));
    ASSERT_EQ(ioctlCalls.size(), size_t(kPackets));
    for (int i = 0; i < kPackets; ++i)
        EXPECT_EQ(ioctlCalls[i].packet.substr(kIpcHeaderSize), std::to_string(i));
    EXPECT_TRUE(core.pipeDisconnected.load());
}

}  // namespace
