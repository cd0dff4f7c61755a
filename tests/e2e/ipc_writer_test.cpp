// Buffers that plugins send to the parent: whole, in request order, cut
// into packets of at most 64 KiB, also while the socket is full; refused
// without a parent or without a buffer; freed when the core stops with some
// still queued.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_process.h"
#include "event_support.h"
#include "monitor_support.h"

namespace dvrtest {
namespace {


// Plugin actions that send `count` buffers of `length` bytes, each filled
// with its own letter, labelled p0, p1, ...
std::string LargeSends(int count, int length)
{
    std::string actions;
    for (int i = 0; i < count; ++i)
        actions += (i ? ";" : "") + std::string("parent len=") + std::to_string(length) +
                   " fill=" + static_cast<char>('A' + i % 26) + " label=p" + std::to_string(i);
    return actions;
}

class IpcWriter : public testing::Test {
protected:
    // A plugin whose worker runs `actions` and then waits for commands.
    void Start(const std::string& actions, bool withParent = true)
    {
        plugin = tree.AddPlugin("sender.so", "id=0x30000\nworker=1\nworker_actions=" + actions + "\n");
        CoreOptions options;
        options.withParent = withParent;
        ASSERT_TRUE(StartCore(core, tree, options));
    }
    void Stop()
    {
        if (core->parentFd() >= 0)
            ASSERT_TRUE(core->SendPacket(8));
        else
            core->Signal(SIGTERM);
        EXPECT_EQ(core->WaitExit(), 0);
    }
    std::string Receive()
    {
        std::string packet;
        EXPECT_TRUE(core->ReceivePacket(packet)) << "no packet from the core";
        return packet;
    }

    InstallTree tree;
    std::string plugin;
    std::unique_ptr<CoreProcess> core;
};

TEST_F(IpcWriter, BuffersArriveInOrderCutAt64KiBAndEmptyAsAnEmptyPacket)
{
    Start("parent len=100 fill=a;parent len=65537 fill=b;parent len=0;parent len=3 fill=c");
    EXPECT_EQ(Receive(), std::string(100, 'a'));
    EXPECT_EQ(Receive(), std::string(65536, 'b'));
    EXPECT_EQ(Receive(), "b");
    EXPECT_EQ(Receive(), "");
    EXPECT_EQ(Receive(), "ccc");
    EXPECT_EQ(PluginRecord(plugin).Count("label=parent value=0"), 4);
    Stop();
}

// Far more than the socket holds: the core's sends wait until the parent
// reads, and nothing is lost or reordered meanwhile.
TEST_F(IpcWriter, SendsWaitWhileTheSocketIsFull)
{
    const int count = 40, length = 60000;
    Start(LargeSends(count, length));
    ASSERT_TRUE(PluginRecord(plugin).WaitForLine("label=p" + std::to_string(count - 1) + " "));
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ResultOf(PluginRecord(plugin), "p" + std::to_string(i)), "0");
        std::string packet = Receive();
        ASSERT_EQ(packet, std::string(length, static_cast<char>('A' + i % 26)));
    }
    Stop();
}

TEST_F(IpcWriter, WithoutParentTheSendIsRefused)
{
    Start("parent len=10 label=lonely", false);
    ASSERT_TRUE(PluginRecord(plugin).WaitForLine("label=lonely "));
    EXPECT_EQ(ResultOf(PluginRecord(plugin), "lonely"), "1");
    Stop();
}

// The parent reads nothing; the stop finds buffers still queued and one
// write waiting for room. The core frees them (a leak fails the sanitizer
// builds' exit status) and stops normally.
TEST_F(IpcWriter, BuffersStillQueuedAtStopAreFreed)
{
    const int count = 40;
    Start(LargeSends(count, 60000));
    ASSERT_TRUE(PluginRecord(plugin).WaitForLine("label=p" + std::to_string(count - 1) + " "));
    Stop();
}

// A null buffer with a length, sent to the parent while earlier packets
// wait for room, used to stall the link for good: its send failed, the
// writer stopped, and every later packet of every plugin stayed queued.
TEST_F(IpcWriter, NullBufferIsRefusedAndTheLinkGoesOn)
{
    const int kBig = 20;  // more than the socket holds, so that sends queue up
    Start(LargeSends(kBig, 60000) + ";event flags=0x2000 nulldata=1 len=100 label=null");
    EXPECT_EQ(WaitForResult(PluginRecord(plugin), "null"), "1");
    EXPECT_EQ(RunLabelled(plugin, "parent len=10 fill=z label=after", "after"), "0");
    EXPECT_TRUE(core->WaitForOutput("a null buffer of 100 bytes for the parent from source 00030000 was refused"))
        << core->PlainOutput();
    for (int i = 0; i < kBig; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(Receive(), std::string(60000, static_cast<char>('A' + i % 26)));
    }
    EXPECT_EQ(Receive(), "zzzzzzzzzz");
    Stop();
    EXPECT_EQ(core->PlainOutput().find("Sanitizer"), std::string::npos);
}

}  // namespace
}  // namespace dvrtest
