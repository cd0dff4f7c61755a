// Malformed event records from a real plugin: the core neither crashes nor
// frees what is not its own (the sanitizer builds would show that), and the
// parent link keeps working for everyone else.
#include <string>

#include <gtest/gtest.h>

#include "core_process.h"
#include "event_support.h"
#include "monitor_support.h"

namespace dvrtest {
namespace {

class BadRecords : public testing::Test {
protected:
    void SetUp() override
    {
        CoreOptions options;
        options.withParent = true;
        core = std::make_unique<CoreProcess>(tree, options);
        ASSERT_TRUE(core->WaitForOutput(kStarted));
    }
    void TearDown() override
    {
        ASSERT_TRUE(core->SendPacket(8));
        EXPECT_EQ(core->WaitExit(), 0);
        EXPECT_EQ(core->PlainOutput().find("Sanitizer"), std::string::npos);
    }
    std::string Run(const std::string& actions, const std::string& label)
    {
        return RunLabelled(sender, actions, label);
    }

    InstallTree tree;
    std::string sender = tree.AddPlugin("sender.so", "id=0x10000\nworker=1\n");
    // Category 0 with type 0 and category 3 with type 0x10 reach it.
    std::string sink = tree.AddPlugin("sink.so", "id=0x30000\nwrite=1\nmask0=0\nmask3=0x10\n");
    std::unique_ptr<CoreProcess> core;
};

// A null buffer with a length, sent to the parent while earlier packets
// wait for room, used to stall the link for good: its send failed, the
// writer stopped, and every later packet of every plugin stayed queued.
TEST_F(BadRecords, NullBufferForTheParentIsRefusedAndTheLinkGoesOn)
{
    const int kBig = 20;  // more than the socket holds, so that sends queue up
    std::string fill;
    for (int i = 0; i < kBig; ++i)
        fill += "parent len=60000 fill=b label=big" + std::to_string(i) + ";";
    EXPECT_EQ(Run(fill + "event flags=0x2000 nulldata=1 len=100 label=null", "null"), "1");
    EXPECT_EQ(Run("parent len=10 fill=z label=after", "after"), "0");
    EXPECT_TRUE(core->WaitForOutput("a null buffer of 100 bytes for the parent from source 00010000 was refused"))
        << core->PlainOutput();

    std::string packet;
    for (int i = 0; i < kBig; ++i) {
        ASSERT_TRUE(core->ReceivePacket(packet)) << i;
        EXPECT_EQ(packet, std::string(60000, 'b'));
    }
    ASSERT_TRUE(core->ReceivePacket(packet));
    EXPECT_EQ(packet, "zzzzzzzzzz");
}

// Flag words one bit away from the three that are compared whole take the
// ordinary paths: nothing is released, blocked or sent to the parent, and
// the sender's buffer stays the sender's (the sender frees it after the
// call; a core that took it over would free it twice).
TEST_F(BadRecords, FlagsNextToTheWholeWordValuesAreOrdinaryEvents)
{
    EXPECT_EQ(Run("event flags=0x201 len=4 fill=r label=release1;"
                  "event flags=0x2001 len=4 fill=s label=parent1;"
                  "event flags=0x2100 type=0x1000010 len=8 fill=%3Cc%20/%3E label=parentconfig;"
                  "event flags=0x1000 len=4 fill=k label=blockfromplugin;"
                  "event src=0 flags=0x1001 len=4 fill=o label=blockbroadcast;"
                  "parent len=6 fill=m label=marker",
                  "marker"),
              "0");
    PluginRecord record(sender), sinkRecord(sink);
    for (const char* label : {"release1", "parent1", "parentconfig", "blockfromplugin", "blockbroadcast"})
        EXPECT_EQ(ResultOf(record, label), "0") << label;
    ASSERT_TRUE(sinkRecord.WaitForLine("text=ssss"));
    EXPECT_EQ(sinkRecord.Count("text=rrrr"), 1);
    EXPECT_EQ(sinkRecord.Count("text=ssss"), 1);
    EXPECT_TRUE(sinkRecord.WaitForLine("text=<c%20/><c%20"));
    EXPECT_EQ(sinkRecord.Count("text=kkkk"), 0) << "no category bit: nobody gets it";
    // Only the real send reached the parent.
    std::string packet;
    ASSERT_TRUE(core->ReceivePacket(packet));
    EXPECT_EQ(packet, "mmmmmm");
}

}  // namespace
}  // namespace dvrtest
