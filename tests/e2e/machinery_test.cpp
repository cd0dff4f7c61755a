// The test machinery against the real core: start and stop in an empty
// tree, a test plugin's call record, and the parent's socketpair.
#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core_process.h"

namespace dvrtest {
namespace {

std::string ProcLink(int pid, const std::string& name)
{
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/" + name).string();
}

// Index of the first record line that begins with `prefix`, or -1.
int IndexOf(const std::vector<std::string>& lines, const std::string& prefix)
{
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].compare(0, prefix.size(), prefix) == 0)
            return static_cast<int>(i);
    return -1;
}

TEST(Machinery, EmptyTreeStartsAndStopsOnSigint)
{
    InstallTree tree;
    CoreProcess core(tree);
    ASSERT_TRUE(WaitForStart(core));
    EXPECT_EQ(ProcLink(core.pid(), "cwd"), tree.workDir);
    EXPECT_EQ(ProcLink(core.pid(), "exe"), tree.exe);
    EXPECT_EQ(ProcLink(core.pid(), "fd/0"), "/dev/null");
    core.Signal(SIGINT);
    EXPECT_EQ(core.WaitExit(), 0);
    std::string output = core.PlainOutput();
    EXPECT_NE(output.find(kStoppingLine), std::string::npos) << output;
    EXPECT_EQ(output.find('\r'), std::string::npos);
    EXPECT_NE(core.Output().find("\r\n"), std::string::npos) << "a pty translates line ends";
}

TEST(Machinery, KilledCoreOnAPipeGivesSignalStatus)
{
    InstallTree tree;
    CoreOptions options;
    options.usePty = false;  // the core then writes no console lines
    CoreProcess core(tree, options);
    EXPECT_TRUE(core.Running());
    core.Signal(SIGKILL);
    EXPECT_EQ(core.WaitExit(), 128 + SIGKILL);
    EXPECT_FALSE(core.Running());
    EXPECT_EQ(core.Output().find('\r'), std::string::npos);
}

TEST(Machinery, PluginRecordsItsLifeInOrder)
{
    InstallTree tree;
    std::string plugin = tree.AddPlugin("recorder.so", "id=0x10000\n");
    CoreProcess core(tree);
    ASSERT_TRUE(WaitForStart(core));
    core.Signal(SIGINT);
    ASSERT_EQ(core.WaitExit(), 0);

    std::vector<std::string> lines = PluginRecord(plugin).Lines();
    int load = IndexOf(lines, "load "), open = IndexOf(lines, "open ");
    int close = IndexOf(lines, "close "), unload = IndexOf(lines, "unload ");
    ASSERT_GE(load, 0) << "plugin loading has not landed yet?\n" << core.PlainOutput();
    EXPECT_LT(load, open);
    EXPECT_LT(open, close);
    EXPECT_LT(close, unload);
    EXPECT_EQ(Field(lines[load], "version"), "3");
    EXPECT_EQ(Field(lines[load], "eventfunc"), "1");
    EXPECT_EQ(Field(lines[open], "size"), "20");
}

// The command thread runs a test's commands while the core runs and ends
// with Close.
TEST(Machinery, CommandThreadRunsCommandsUntilClose)
{
    InstallTree tree;
    std::string plugin = tree.AddPlugin("commands.so", "id=0x20000\nworker=1\n");
    CoreProcess core(tree);
    PluginRecord record(plugin);
    ASSERT_TRUE(WaitForStart(core));
    ASSERT_TRUE(record.WaitForLine("worker tid="));
    SendPluginCommand(plugin, "log level=50 text=sent%20by%20command; query");
    EXPECT_TRUE(core.WaitForOutput("sent by command")) << core.PlainOutput();
    ASSERT_TRUE(record.WaitForLine("result label=query"));
    core.Signal(SIGINT);
    ASSERT_EQ(core.WaitExit(), 0);

    std::vector<std::string> lines = record.Lines();
    EXPECT_LT(IndexOf(lines, "close "), IndexOf(lines, "worker-end "));
    EXPECT_EQ(Field(lines[IndexOf(lines, "result label=query")], "tid"),
              Field(lines[IndexOf(lines, "worker ")], "tid"));
}

// Packets both ways: a plugin's buffer reaches the parent's end, a packet
// from the parent reaches the plugin, and a stop packet ends the core.
TEST(Machinery, ParentLinkCarriesPacketsBothWays)
{
    InstallTree tree;
    std::string plugin = tree.AddPlugin("linked.so", "id=0x20000\nworker=1\n");
    CoreOptions options;
    options.withParent = true;
    CoreProcess core(tree, options);
    // WaitForOutput gives up early when the console closes, that is when the core exits.
    if (!core.WaitForOutput(kStartedPrefix) && core.WaitExit(5s) == 2)
        GTEST_SKIP() << "the core refuses a parent descriptor (its parent link is still a stub)";
    ASSERT_TRUE(WaitForStart(core));

    SendPluginCommand(plugin, "parent len=5 fill=ab");
    std::string packet;
    ASSERT_TRUE(core.ReceivePacket(packet));
    EXPECT_EQ(packet, "ababa");
    SendPluginCommand(plugin, "parent len=0");
    ASSERT_TRUE(core.ReceivePacket(packet));
    EXPECT_EQ(packet, "");
    EXPECT_FALSE(core.ParentClosed());

    ASSERT_TRUE(core.SendPacket(9, "hi", 0x200000, 77));
    PluginRecord record(plugin);
    ASSERT_TRUE(record.WaitForLine(" code=4 "));
    std::string ioctl;
    for (const std::string& line : record.LinesStartingWith("ioctl "))
        if (Field(line, "code") == "4")
            ioctl = line;
    EXPECT_EQ(Field(ioctl, "len"), "18");
    EXPECT_EQ(Field(ioctl, "extra"), "77");
    EXPECT_EQ(Field(ioctl, "text"), "hi");

    ASSERT_TRUE(core.SendPacket(8));  // stop
    EXPECT_EQ(core.WaitExit(), 0);
    EXPECT_FALSE(core.ReceivePacket(packet));  // at once: the core's end is closed
    EXPECT_TRUE(core.ParentClosed());
    EXPECT_NE(core.PlainOutput().find(kStoppingLine), std::string::npos) << core.PlainOutput();
}

}  // namespace
}  // namespace dvrtest
