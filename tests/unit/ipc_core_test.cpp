// The parent link wired into a core object, on a real socketpair, with
// hand-made plugin records: what the link's packets do to the core and its
// plugins, which cannot be seen from outside the process. The link on its
// own is tested in ipc_parent_link_test.cpp.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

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

    void Send(const std::string& bytes) { ASSERT_EQ(send(parent, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size()); }

    dvrtest::RecordingCore core;
    int parent = -1;
};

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

// A stop packet stops the core; the parent's going also notes the
// disconnect, for the stop sequence's sleep.
TEST_F(IpcInCore, StopPacketAndTheParentsGoingStopTheCore)
{
    core.parentLink.StartIpcRead();
    Send(BuildIpcPacket(kIpcKindStop, 0, 0, ""));
    ASSERT_TRUE(RunUntil([&] { return core.stopRequested.load(); }));
    EXPECT_FALSE(core.pipeDisconnected.load());
    close(parent);
    parent = -1;
    ASSERT_TRUE(RunUntil([&] { return !core.parentLink.Connected(); }));
    EXPECT_TRUE(core.pipeDisconnected.load());
    EXPECT_TRUE(core.stopRequested.load());
}

}  // namespace
