// The parent link on its own, on a real socketpair: its own I/O service,
// callbacks that count their calls and a relay that records the packets it
// is handed. What the link does with packets and sends, without the core
// it is wired into.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "ipc/packet.h"
#include "ipc/parent_link.h"
#include "recording_core.h"
#include "wait_until.h"

namespace {

using namespace std::chrono_literals;

// Every packet handed on, whole.
class RecordingRelay final : public PacketRelay {
public:
    void RelayPacket(const uint8_t* packet, uint32_t length) override
    {
        packets.emplace_back(reinterpret_cast<const char*>(packet), length);
    }
    std::vector<std::string> packets;  // the I/O service runs on the test's thread only
};

class IpcLink : public testing::Test {
protected:
    void SetUp() override
    {
        int ends[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
        parent = ends[0];
        ASSERT_TRUE(link.Attach(ends[1]));
    }
    void TearDown() override
    {
        link.FreeSendQueue();
        if (parent >= 0)
            close(parent);
    }

    // Runs the link's I/O service on this thread until `done` or 5 s.
    bool RunUntil(const std::function<bool()>& done)
    {
        return dvrtest::WaitUntil(
            [&] {
                io.restart();
                io.run_for(5ms);
                return done();
            },
            5s, 0ms);
    }

    // Runs whatever is ready, until nothing is.
    void Drain()
    {
        do
            io.restart();
        while (io.poll() > 0);
    }

    // The writer's entry, called from this thread as the event entry calls it.
    void QueueSend(uint32_t length) { link.Send(std::calloc(length, 1), length); }

    void Send(const std::string& bytes) { ASSERT_EQ(send(parent, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size()); }

    std::pair<std::string, std::string> Identity()
    {
        ParentLink::Identity identity = link.ParentIdentity();
        return {identity.filename, identity.version};
    }

    // The link's own lines go to the process's core through its event entry.
    dvrtest::RecordingCore logDestination;
    boost::asio::io_context io;
    int stopPackets = 0, parentGone = 0;
    RecordingRelay relay;
    ParentLink link{io, {[this] { ++stopPackets; }, [this] { ++parentGone; }, relay}};
    std::atomic<bool> stop{false};
    int parent = -1;
};

TEST_F(IpcLink, EachIdentityReplacesTheNameAndAVersionOnlyWhenItHasOne)
{
    const std::string nul(1, '\0');
    link.StartIpcRead();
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
    EXPECT_TRUE(link.WaitForParentIdentity(std::chrono::system_clock::now(), stop));
}

// The link acts on the stop and the identity itself; every other packet,
// an identity without a payload included, goes to the relay whole.
TEST_F(IpcLink, StopAndIdentityAreTheLinksOwnEveryOtherPacketIsRelayedWhole)
{
    link.StartIpcRead();
    const std::string other = BuildIpcPacket(77, 0x3ABCDE, 0x1234, "payload");
    const std::string bareIdentity = BuildIpcPacket(kIpcKindIdentity, 0, 0, "");
    Send(BuildIpcPacket(kIpcKindStop, 0, 0, ""));
    Send(BuildIpcPacket(kIpcKindIdentity, 0, 0, "korvad"));
    Send(other);
    Send(bareIdentity);
    ASSERT_TRUE(RunUntil([&] { return relay.packets.size() == 2; }));
    EXPECT_EQ(stopPackets, 1);
    EXPECT_EQ(Identity().first, "korvad");
    EXPECT_EQ(relay.packets, (std::vector<std::string>{other, bareIdentity}));
    EXPECT_EQ(parentGone, 0);
}

// The writer stalls after a failed write: what is queued behind it, and
// what comes later, stays queued until the stop frees it.
TEST_F(IpcLink, FailedWriteStallsTheQueueUntilStop)
{
    // A send buffer too small for the first packet makes its send fail.
    int small = 4096;
    ASSERT_EQ(setsockopt(link.Descriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    QueueSend(60000);
    QueueSend(10);
    ASSERT_TRUE(RunUntil([&] { return link.QueuedSends() == 1; }));
    QueueSend(10);
    Drain();  // a write wrongly started would complete here
    EXPECT_EQ(link.QueuedSends(), 2u);
    char byte;
    EXPECT_EQ(recv(parent, &byte, 1, MSG_DONTWAIT), -1);
    link.FreeSendQueue();
    EXPECT_EQ(link.QueuedSends(), 0u);
}

// Senders on four threads take turns, each send after the one before it
// returned, against a socket that fills up (the parent reads slowly):
// sends go out from the senders' threads while nothing is queued and queue
// behind the asynchronous write otherwise, and the parent sees every
// buffer whole, in the order of the sends.
TEST_F(IpcLink, SendsFromManyThreadsArriveInTheOrderOfTheSends)
{
    int small = 16384;
    ASSERT_EQ(setsockopt(link.Descriptor(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    constexpr int kThreads = 4, kSends = 400, kLength = 3000;
    std::thread ioThread([&] {
        auto work = boost::asio::make_work_guard(io);
        io.run_for(30s);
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
                EXPECT_EQ(link.Send(buffer, kLength), kEventOk);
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
    io.stop();
    ioThread.join();
    EXPECT_EQ(link.QueuedSends(), 0u);
}

// Once the stop has freed the queue, a send (a plugin thread that is late)
// is refused and its buffer freed at once, not left to a writer that has
// ended.
TEST_F(IpcLink, SendAfterTheStopFreedTheQueueIsRefused)
{
    link.FreeSendQueue();
    EXPECT_EQ(link.Send(std::calloc(16, 1), 16), kEventRefused);  // a leak shows under ASan
    EXPECT_EQ(link.QueuedSends(), 0u);
    char byte;
    EXPECT_EQ(recv(parent, &byte, 1, MSG_DONTWAIT), -1);
}

TEST_F(IpcLink, SendAfterTheDisconnectIsFreedAtOnce)
{
    link.StartIpcRead();
    close(parent);
    parent = -1;
    ASSERT_TRUE(RunUntil([&] { return !link.Connected(); }));
    EXPECT_EQ(parentGone, 1);
    QueueSend(16);
    Drain();
    EXPECT_EQ(link.QueuedSends(), 0u);
}

// Packets already waiting are taken without a new asynchronous receive
// each, in bursts: more of them than one burst takes all arrive, in order,
// and the parent's going away behind them is still seen.
TEST_F(IpcLink, WaitingPacketsAreAllRelayedInOrderThenTheDisconnect)
{
    constexpr int kPackets = 150;
    for (int i = 0; i < kPackets; ++i)
        Send(BuildIpcPacket(9, 0x300000, 0, std::to_string(i)));
    close(parent);
    parent = -1;
    link.StartIpcRead();
    ASSERT_TRUE(RunUntil([&] { return !link.Connected(); }));
    ASSERT_EQ(relay.packets.size(), size_t(kPackets));
    for (int i = 0; i < kPackets; ++i)
        EXPECT_EQ(relay.packets[i].substr(kIpcHeaderSize), std::to_string(i));
    EXPECT_EQ(parentGone, 1);
}

}  // namespace
