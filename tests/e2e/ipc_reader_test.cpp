// Packets from the parent, sent to the real core on a real socket: the
// identity and the start-up wait, the stop packet, the relay to plugins by
// target, packets in pieces, bad lengths and oversized sends (reported,
// skipped, and the next good packet handled as usual), and the parent going
// away.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core_process.h"

namespace dvrtest {
namespace {

const char kDisconnected[] = "korvad ipc pipe disconnected";
const char kSleeping[] = "sleeping for one minute to allow active watchdogs to expire...";
const uint32_t kRelayKind = 100;

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

int CountOf(const std::string& text, const std::string& part)
{
    int count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// A header that announces `length`, then the payload.
std::string PacketOfLength(uint32_t length, uint32_t kind, const std::string& payload, uint32_t target)
{
    uint32_t header[4] = {length, target, kind, 0};
    return std::string(reinterpret_cast<const char*>(header), sizeof header) + payload;
}

std::string Packet(uint32_t kind, const std::string& payload, uint32_t target)
{
    return PacketOfLength(static_cast<uint32_t>(16 + payload.size()), kind, payload, target);
}

// The console is read in the background: a line may lag behind the effects
// that followed it.
bool WaitForCount(CoreProcess& core, const std::string& text, int count)
{
    return WaitUntil([&] { return core.CountOutput(text) >= count; }) && core.CountOutput(text) == count;
}

CoreOptions WithParent(bool sendIdentity = true)
{
    CoreOptions options;
    options.withParent = true;
    options.sendIdentity = sendIdentity;
    return options;
}

// The record lines of the relayed packets a plugin copy has seen.
std::vector<std::string> IpcLines(const std::string& plugin)
{
    std::vector<std::string> lines;
    for (const std::string& line : PluginRecord(plugin).LinesStartingWith("ioctl "))
        if (Field(line, "code") == "4")
            lines.push_back(line);
    return lines;
}

// The same packets as "target kind extra text".
std::vector<std::string> IpcPackets(const std::string& plugin)
{
    std::vector<std::string> packets;
    for (const std::string& line : IpcLines(plugin))
        packets.push_back(Field(line, "target") + " " + Field(line, "kind") + " " + Field(line, "extra") + " " +
                          Field(line, "text"));
    return packets;
}

// ---- identity and the start-up wait ------------------------------------

TEST(IpcIdentity, EndsTheStartupWaitAtOnceAndNamesTheParent)
{
    InstallTree tree;
    auto start = Clock::now();
    CoreProcess core(tree, WithParent());
    ASSERT_TRUE(WaitForStart(core));
    // Without the identity the wait would last 10 s.
    EXPECT_LT(SecondsSince(start), 8.0);
    std::string plugins = tree.ReadWorkFile("plugins.xml");
    EXPECT_NE(plugins.find("<Library Name=\"korvad\" Filename=\"korvad\" Version=\"9.8.7.6\""), std::string::npos)
        << plugins;
    core.Signal(SIGTERM);
    EXPECT_EQ(core.WaitExit(), 0);
}

// Each case is the first identity of a run, so plugins.xml shows it.
TEST(IpcIdentity, PayloadFieldsSplitAtNul)
{
    const std::string nul(1, '\0');
    struct Case {
        std::string payload;
        std::string library;  // "" when plugins.xml names no parent
    };
    const std::vector<Case> cases = {
        {"korvad.bin" + nul + "1.2.3.4", "Filename=\"korvad.bin\" Version=\"1.2.3.4\""},
        {"korvad.bin" + nul + "1.2.3.4" + nul, "Filename=\"korvad.bin\" Version=\"1.2.3.4\""},
        {"korvad.bin" + nul + "1.2" + nul + "extra", "Filename=\"korvad.bin\" Version=\"1.2\""},
        {nul + "5.6", "Filename=\"\" Version=\"5.6\""},
        {"korvad.bin" + nul, ""},  // an empty version field
        {"korvad.bin", ""},        // no version field
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.payload));
        InstallTree tree;
        CoreProcess core(tree, WithParent(false));
        ASSERT_TRUE(core.SendPacket(7, c.payload));
        ASSERT_TRUE(WaitForStart(core));
        std::string plugins = tree.ReadWorkFile("plugins.xml");
        ASSERT_NE(plugins.find("<Module"), std::string::npos) << plugins;
        if (c.library.empty())
            EXPECT_EQ(plugins.find("<Library"), std::string::npos) << plugins;
        else
            EXPECT_NE(plugins.find("<Library Name=\"korvad\" " + c.library), std::string::npos) << plugins;
        ASSERT_TRUE(core.SendPacket(8));
        EXPECT_EQ(core.WaitExit(), 0);
    }
}

// An identity of many fields with text that XML must escape and a byte
// that is no UTF-8: the first two fields name the parent in plugins.xml,
// escaped, the stray byte replaced, and the rest are ignored.
TEST(IpcIdentity, ManyFieldsAndOddTextNameTheParentEscaped)
{
    std::string payload = std::string("k<&\"'>\x01/../x") + '\0' + "9.9\t\xff";
    payload += std::string(10000, '\0');
    InstallTree tree;
    tree.AddPlugin("watch.so", "id=0x50000\nwrite=1\n");
    CoreProcess core(tree, WithParent(false));
    ASSERT_TRUE(core.SendPacket(7, payload));
    ASSERT_TRUE(WaitForStart(core));
    const std::string plugins = tree.ReadWorkFile("plugins.xml");
    // The printer quotes with ' when the value holds a ".
    EXPECT_NE(plugins.find("<Library Name=\"korvad\" Filename='k&lt;&amp;&quot;&apos;&gt;&#x01;/../x' "
                           "Version=\"9.9&#x09;\xEF\xBF\xBD\" />"),
              std::string::npos)
        << plugins;
    ASSERT_TRUE(core.SendPacket(8));
    EXPECT_EQ(core.WaitExit(), 0);
}

// A plugin's worker logs while the core waits for the identity; its lines
// wake the core's condition but must not end the wait. The identity that
// follows does, and plugins.xml names the parent.
TEST(IpcIdentity, UnrelatedNotificationsDoNotEndTheWait)
{
    InstallTree tree;
    tree.AddPlugin("chatty.so",
                   "id=0x30000\nworker=1\nworker_blocks=0\n"
                   "worker_actions=sleep ms=300;log level=25 text=chatty-one;sleep ms=300;log level=25 text=chatty-two\n");
    CoreProcess core(tree, WithParent(false));
    ASSERT_TRUE(core.WaitForOutput("chatty-two"));
    EXPECT_EQ(core.CountOutput(kStartedLine), 0);
    ASSERT_TRUE(core.SendPacket(7, std::string("korvad") + '\0' + "2.0"));
    ASSERT_TRUE(WaitForStart(core, 8s));
    EXPECT_NE(tree.ReadWorkFile("plugins.xml").find("Filename=\"korvad\" Version=\"2.0\""), std::string::npos);
    ASSERT_TRUE(core.SendPacket(8));
    EXPECT_EQ(core.WaitExit(), 0);
}

TEST(IpcIdentity, WithoutIdentityTheWaitLastsTenSeconds)
{
    InstallTree tree;
    std::string plugin = tree.AddPlugin("p.so", "id=0x30000\n");
    auto start = Clock::now();
    CoreProcess core(tree, WithParent(false));
    ASSERT_TRUE(PluginRecord(plugin).WaitForLine("load "));
    ASSERT_TRUE(WaitForStart(core, 30s));
    EXPECT_GE(SecondsSince(start), 10.0);
    EXPECT_EQ(PluginRecord(plugin).LinesStartingWith("open ").size(), 1u);
    std::string plugins = tree.ReadWorkFile("plugins.xml");
    ASSERT_NE(plugins.find("<Module"), std::string::npos) << plugins;
    EXPECT_EQ(plugins.find("<Library"), std::string::npos) << plugins;
    ASSERT_TRUE(core.SendPacket(8));
    EXPECT_EQ(core.WaitExit(), 0);
}

// ---- stop and relay -----------------------------------------------------

TEST(IpcPackets, StopPacketStopsInOrderWhateverItsOtherWords)
{
    InstallTree tree;
    std::string plugin = tree.AddPlugin("p.so", "id=0x30000\n");
    CoreProcess core(tree, WithParent());
    ASSERT_TRUE(WaitForStart(core));
    // The target would address the plugin if this were relayed.
    ASSERT_TRUE(core.SendPacket(8, "ignored", 0x300000, 0xDEADBEEF));
    ASSERT_EQ(core.WaitExit(), 0);
    EXPECT_NE(core.PlainOutput().find(kStoppingLine), std::string::npos);
    EXPECT_EQ(core.CountOutput(kDisconnected), 0);
    EXPECT_TRUE(IpcPackets(plugin).empty());
    EXPECT_EQ(PluginRecord(plugin).LinesStartingWith("close ").size(), 1u);
}

class IpcRelay : public testing::Test {
protected:
    void SetUp() override
    {
        three = tree.AddPlugin("a-three.so", "id=0x30000\n");
        four = tree.AddPlugin("b-four.so", "id=0x4ABCD\n");
        ASSERT_TRUE(StartCore(core, tree, WithParent()));
    }
    void TearDown() override
    {
        if (core->Running()) {
            core->SendPacket(8);
            EXPECT_EQ(core->WaitExit(), 0);
        }
    }
    // Sends a packet for plugin four as a marker and waits until it is in.
    void SendMarkerAndWait(const std::string& text)
    {
        ASSERT_TRUE(core->SendPacket(kRelayKind, text, 0x400000));
        ASSERT_TRUE(PluginRecord(four).WaitForLine("text=" + text));
    }

    InstallTree tree;
    std::string three, four;
    std::unique_ptr<CoreProcess> core;
};

TEST_F(IpcRelay, TargetBitsPickThePluginAndItSeesTheWholePacket)
{
    // Plugin number 3 in bits 20 to 31; the low 20 bits are not compared.
    ASSERT_TRUE(core->SendPacket(kRelayKind, "hello", 0x3ABCDE, 77));
    SendMarkerAndWait("marker");
    std::vector<std::string> lines = IpcLines(three);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Field(lines[0], "argsize"), "16");
    EXPECT_EQ(Field(lines[0], "argversion"), "1");
    EXPECT_EQ(Field(lines[0], "len"), "21");  // the header counts
    EXPECT_EQ(Field(lines[0], "target"), "0x3abcde");
    EXPECT_EQ(Field(lines[0], "kind"), "100");
    EXPECT_EQ(Field(lines[0], "extra"), "77");
    EXPECT_EQ(Field(lines[0], "text"), "hello");
    EXPECT_EQ(IpcPackets(four), std::vector<std::string>{"0x400000 100 0 marker"});
}

TEST_F(IpcRelay, PacketForNoPluginIsDroppedAndTheNextIsHandled)
{
    ASSERT_TRUE(core->SendPacket(kRelayKind, "nobody", 0x700000));
    SendMarkerAndWait("after");
    EXPECT_TRUE(IpcPackets(three).empty());
    EXPECT_EQ(IpcPackets(four), std::vector<std::string>{"0x400000 100 0 after"});
}

TEST_F(IpcRelay, PacketsAreHandledInOrderAlsoSeveralInOneReceive)
{
    std::string together;
    for (const char* text : {"two", "three", "four"})
        together += Packet(kRelayKind, text, 0x300000);
    ASSERT_TRUE(core->SendPacket(kRelayKind, "one", 0x300000));
    ASSERT_TRUE(core->SendRaw(together));
    // Kind 7 without a payload is no identity: it is relayed like the rest.
    ASSERT_TRUE(core->SendPacket(7, "", 0x300000));
    ASSERT_TRUE(core->SendPacket(kRelayKind, "six", 0x300000));
    SendMarkerAndWait("done");
    EXPECT_EQ(IpcPackets(three), (std::vector<std::string>{"0x300000 100 0 one", "0x300000 100 0 two",
                                                           "0x300000 100 0 three", "0x300000 100 0 four",
                                                           "0x300000 7 0 ", "0x300000 100 0 six"}));
}

// A header length outside 16 to 65536 is reported and the buffer emptied,
// the bytes behind the header with it; the packet after it is handled
// normally. Every such length is a row of IpcCut's table; this is the one
// row through the real socket, a length of 0, which used to leave the
// reader cutting the same bytes for ever.
TEST_F(IpcRelay, BadLengthIsReportedAndTheNextPacketHandled)
{
    ASSERT_TRUE(core->SendRaw(PacketOfLength(0, kRelayKind, "tail", 0x300000)));
    SendMarkerAndWait("after");
    EXPECT_TRUE(WaitForCount(*core, "bad ipc packet length", 1));
    EXPECT_TRUE(IpcPackets(three).empty());
}

// A packet that comes in pieces, the header itself cut in two, is handled
// once its last byte is in, as one packet.
TEST_F(IpcRelay, PacketInPiecesIsHandledWhole)
{
    const std::string packet = PacketOfLength(16 + 20, kRelayKind, "0123456789abcdefghij", 0x300000);
    for (const std::string& piece : {packet.substr(0, 7), packet.substr(7, 13), packet.substr(20)})
        ASSERT_TRUE(core->SendRaw(piece));
    SendMarkerAndWait("afterpieces");
    const auto lines = IpcLines(three);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Field(lines[0], "len"), "36");
    EXPECT_EQ(Field(lines[0], "text"), "0123456789abcdefghij");
}

// One send larger than the core's 64 KiB buffer: the socket hands over what
// fits, the packet at its front is relayed, and the zeros after it read as
// a bad length, which empties the buffer.
TEST_F(IpcRelay, SendLargerThanTheBufferKeepsItsFirstPacket)
{
    std::string big = PacketOfLength(100, kRelayKind, std::string(84, 'a'), 0x300000);
    big.resize(70000, '\0');
    ASSERT_TRUE(core->SendRaw(big));
    SendMarkerAndWait("afterbig");
    const auto lines = IpcLines(three);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(Field(lines[0], "len"), "100");
    EXPECT_TRUE(WaitForCount(*core, "bad ipc packet length", 1));
}

// ---- the parent goes away -----------------------------------------------

// Console lines begin with the UTC time "hh:mm:ss".
int SecondOfDay(const std::string& output, const std::string& message)
{
    size_t at = output.find(message);
    size_t line = output.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    int h = 0, m = 0, s = 0;
    if (at == std::string::npos || std::sscanf(output.c_str() + line, "%d:%d:%d", &h, &m, &s) != 3)
        return -1;
    return h * 3600 + m * 60 + s;
}

// The one slow test: after the disconnect the core waits a minute before it
// closes the plugins. The plugin logs in its Close; the time stamp of that
// line shows when it came. The core exits normally, having freed the
// buffers it could no longer send (a leak fails the sanitizer builds).
TEST(IpcDisconnect, ParentClosingStopsTheCoreAfterAMinute)
{
    InstallTree tree;
    std::string plugin =
        tree.AddPlugin("p.so", "id=0x30000\nworker=1\non_close=log level=25 text=closing-now\n");
    CoreProcess core(tree, WithParent());
    ASSERT_TRUE(WaitForStart(core));
    // More than the socket holds, so that a write is waiting for room when
    // the parent goes, and more stay queued behind it until the stop.
    for (int i = 0; i < 20; ++i)
        SendPluginCommand(plugin, "parent len=60000 label=big" + std::to_string(i));
    ASSERT_TRUE(PluginRecord(plugin).WaitForLine("label=big19 "));
    core.CloseParent();
    ASSERT_TRUE(core.WaitForOutput(kStoppingLine));
    std::string output = core.PlainOutput();
    ASSERT_LT(output.find(kDisconnected), output.find(kSleeping));
    ASSERT_LT(output.find(kSleeping), output.find(kStoppingLine));
    EXPECT_EQ(CountOf(output, kDisconnected), 1);

    // From now on the plugin's sends to the parent are refused. The pipe is
    // closed just after the stop was requested; a send that slipped in
    // before is accepted and freed.
    std::string result;
    for (int attempt = 1; attempt <= 5 && result != "1"; ++attempt) {
        std::string label = "after" + std::to_string(attempt);
        SendPluginCommand(plugin, "parent len=10 label=" + label);
        ASSERT_TRUE(PluginRecord(plugin).WaitForLine("label=" + label + " "));
        result = Field(PluginRecord(plugin).LinesStartingWith("result label=" + label + " ").at(0), "value");
    }
    EXPECT_EQ(result, "1");
    EXPECT_TRUE(PluginRecord(plugin).LinesStartingWith("close ").empty());

    ASSERT_TRUE(core.WaitForOutput("closing-now", 90s));
    ASSERT_EQ(core.WaitExit(), 0);
    output = core.PlainOutput();
    int stopping = SecondOfDay(output, kStoppingLine);
    int closed = SecondOfDay(output, "closing-now");
    ASSERT_GE(stopping, 0);
    ASSERT_GE(closed, 0);
    int delay = (closed - stopping + 86400) % 86400;
    EXPECT_GE(delay, 59);
    EXPECT_LE(delay, 62);
}

// An empty packet reads like the end of the stream (a receive of 0 bytes),
// so the core takes it for the parent going away.
TEST(IpcDisconnect, EmptyPacketReadsAsTheParentGoingAway)
{
    InstallTree tree;
    CoreProcess core(tree, WithParent());
    ASSERT_TRUE(WaitForStart(core));
    ASSERT_TRUE(core.SendRaw(""));
    EXPECT_TRUE(core.WaitForOutput(kDisconnected));
    EXPECT_TRUE(core.WaitForOutput(kStoppingLine));
    // The minute's wait before the plugins close is the test above's; this
    // core is killed when the test ends rather than waited for.
}

}  // namespace
}  // namespace dvrtest
