// Malformed packets from the parent, one row each, sent to the real core on
// a real socket: the core reports what it cannot use, keeps reading, and
// hands the next good packet on as usual.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core_process.h"
#include "event_support.h"
#include "monitor_support.h"

namespace dvrtest {
namespace {

constexpr uint32_t kRelayKind = 100;

std::string Header(uint32_t length, uint32_t target, uint32_t kind, uint32_t extra = 0)
{
    const uint32_t words[4] = {length, target, kind, extra};
    return std::string(reinterpret_cast<const char*>(words), sizeof words);
}

CoreOptions WithParent(bool sendIdentity = true)
{
    CoreOptions options;
    options.withParent = true;
    options.sendIdentity = sendIdentity;
    return options;
}

class BadPackets : public testing::Test {
protected:
    void Start(CoreOptions options = WithParent())
    {
        core = std::make_unique<CoreProcess>(tree, options);
        ASSERT_TRUE(core->WaitForOutput(kStarted));
    }
    void TearDown() override
    {
        if (core && core->Running() && !core->ParentClosed() && core->SendPacket(8)) {
            EXPECT_EQ(core->WaitExit(), 0);
        }
    }
    // A packet for plugin four, and the wait until it arrived: the reader
    // went on after whatever came before.
    void ExpectNextPacketHandled(const std::string& text)
    {
        ASSERT_TRUE(core->SendPacket(kRelayKind, text, 0x400000));
        EXPECT_TRUE(PluginRecord(four).WaitForLine("text=" + text));
    }
    std::vector<std::string> RelayedToThree() { return LinesWith(PluginRecord(three), "ioctl tid=", " code=4 "); }

    InstallTree tree;
    std::string three = tree.AddPlugin("a-three.so", "id=0x30000\n");
    std::string four = tree.AddPlugin("b-four.so", "id=0x40000\n");
    std::unique_ptr<CoreProcess> core;
};

// Lengths below the header's own size (the rest of those the reader test
// does not try) and far above the largest packet.
TEST_F(BadPackets, EveryLengthOutsideTheFormatIsReportedAndSkipped)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    int reports = 0;
    for (uint32_t length : {1u, 2u, 3u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        ASSERT_TRUE(core->SendRaw(Header(length, 0x300000, kRelayKind) + "tail"));
        ExpectNextPacketHandled("after" + std::to_string(length));
        // The console line may come in after the plugin's record line.
        ++reports;
        EXPECT_TRUE(WaitUntil([&] { return core->CountOutput("bad ipc packet length") >= reports; }));
        EXPECT_EQ(core->CountOutput("bad ipc packet length"), reports);
    }
    EXPECT_TRUE(RelayedToThree().empty());
}

// A packet that comes in pieces, the header itself cut in two, is handled
// once its last byte is in, as one packet.
TEST_F(BadPackets, PacketInPiecesIsHandledWhole)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const std::string packet = Header(16 + 20, 0x300000, kRelayKind, 5) + "0123456789abcdefghij";
    for (const std::string& piece : {packet.substr(0, 7), packet.substr(7, 13), packet.substr(20)})
        ASSERT_TRUE(core->SendRaw(piece));
    ExpectNextPacketHandled("afterpieces");
    const auto lines = RelayedToThree();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Field(lines[0], "len"), "36");
    EXPECT_EQ(Field(lines[0], "text"), "0123456789abcdefghij");
}

// One send larger than the core's 64 KiB buffer: the socket hands over what
// fits, the packet at its front is relayed, and the zeros after it read as
// a bad length, which empties the buffer.
TEST_F(BadPackets, SendLargerThanTheBufferKeepsItsFirstPacket)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    std::string big = Header(100, 0x300000, kRelayKind) + std::string(84, 'a');
    big.resize(70000, '\0');
    ASSERT_TRUE(core->SendRaw(big));
    ExpectNextPacketHandled("afterbig");
    const auto lines = RelayedToThree();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Field(lines[0], "len"), "100");
    EXPECT_TRUE(WaitUntil([&] { return core->CountOutput("bad ipc packet length") >= 1; }));
    EXPECT_EQ(core->CountOutput("bad ipc packet length"), 1);
}

// An identity of many fields with text that XML must escape and a byte
// that is no UTF-8: the first two fields name the parent in plugins.xml,
// escaped, the stray byte replaced, and the rest are ignored.
TEST_F(BadPackets, IdentityWithManyFieldsAndOddTextNamesTheParentEscaped)
{
    std::string payload = std::string("k<&\"'>\x01/../x") + '\0' + "9.9\t\xff";
    payload += std::string(10000, '\0');
    tree.AddPlugin("c-watch.so", "id=0x50000\nwrite=1\n");
    CoreOptions options = WithParent(false);
    core = std::make_unique<CoreProcess>(tree, options);
    ASSERT_TRUE(core->SendPacket(7, payload));
    ASSERT_TRUE(core->WaitForOutput(kStarted));
    const std::string plugins = tree.ReadWorkFile("plugins.xml");
    // The printer quotes with ' when the value holds a ".
    EXPECT_NE(plugins.find("<Library Name=\"korvad\" Filename='k&lt;&amp;&quot;&apos;&gt;&#x01;/../x' "
                           "Version=\"9.9&#x09;\xEF\xBF\xBD\" />"),
              std::string::npos)
        << plugins;
}

// An empty packet reads like the end of the stream (a receive of 0 bytes),
// so the core takes it for the parent going away.
TEST_F(BadPackets, EmptyPacketReadsAsTheParentGoingAway)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(core->SendRaw(""));
    EXPECT_TRUE(core->WaitForOutput("korvad ipc pipe disconnected"));
    EXPECT_TRUE(core->WaitForOutput("stopping core version"));
    // The minute's wait before the plugins close is the reader test's; this
    // core is ended here rather than waited for.
    core.reset();
}

}  // namespace
}  // namespace dvrtest
