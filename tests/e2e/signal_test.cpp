// Stop signals: the first one stops the core in order, later ones change
// nothing, and one taken by a plugin's thread stops it too; plugin code and
// the processes it starts run with a plain signal mask.
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core_process.h"
#include "event_support.h"

namespace dvrtest {
namespace {

constexpr unsigned long long kStopSignalBits =
    (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGQUIT - 1));

// A line "Name:\t<value>" of /proc/<path>/status ("" when there is none).
std::string StatusLine(const std::string& path, const std::string& name)
{
    std::ifstream status("/proc/" + path + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, name.size() + 1, name + ":") == 0)
            return line.substr(name.size() + 1);
    }
    return "";
}

// The stop signals among those the process blocks; -1 when it is gone.
long long BlockedStopSignals(long pid)
{
    const std::string blocked = StatusLine(std::to_string(pid), "SigBlk");
    return blocked.empty() ? -1 : static_cast<long long>(std::stoull(blocked, nullptr, 16) & kStopSignalBits);
}

// Ended: gone, or a zombie that nobody has reaped yet.
bool Ended(long pid)
{
    const std::string state = StatusLine(std::to_string(pid), "State");
    return state.empty() || state.find('Z') != std::string::npos;
}


TEST(StopSignal, EachStopSignalStopsInOrder)
{
    for (int signalNumber : {SIGINT, SIGTERM, SIGQUIT}) {
        SCOPED_TRACE(strsignal(signalNumber));
        InstallTree tree;
        std::string plugin = tree.AddPlugin("watcher.so", "id=0x10000\n");
        CoreProcess core(tree);
        ASSERT_TRUE(WaitForStart(core));
        core.Signal(signalNumber);
        ASSERT_EQ(core.WaitExit(), 0);
        std::string output = core.PlainOutput();
        EXPECT_GT(output.find(kStoppingLine), output.find(kStartedLine));
        PluginRecord record(plugin);
        EXPECT_EQ(record.LinesStartingWith("close ").size(), 1u);
        EXPECT_EQ(record.LinesStartingWith("unload ").size(), 1u);
    }
}

TEST(StopSignal, SecondSignalDuringTheStopHasNoEffect)
{
    InstallTree tree;
    std::string plugin = tree.AddPlugin("slowclose.so", "id=0x10000\non_close=sleep ms=1500\n");
    PluginRecord record(plugin);
    CoreProcess core(tree);
    ASSERT_TRUE(WaitForStart(core));
    core.Signal(SIGTERM);
    ASSERT_TRUE(record.WaitForLine("close "));
    // The plugin is still in its Close: these land in the stop sequence.
    ASSERT_TRUE(record.LinesStartingWith("unload ").empty());
    core.Signal(SIGTERM);
    core.Signal(SIGINT);
    core.Signal(SIGQUIT);
    ASSERT_EQ(core.WaitExit(), 0);
    EXPECT_EQ(record.LinesStartingWith("unload ").size(), 1u);
    EXPECT_EQ(core.CountOutput(kStoppingLine), 1);
}

TEST(StopSignal, SignalWhileLoadingIsActedOnAfterTheStart)
{
    InstallTree tree;
    std::string plugin = tree.AddPlugin("slowload.so", "id=0x10000\non_load=sleep ms=1000\n");
    PluginRecord record(plugin);
    CoreProcess core(tree);
    ASSERT_TRUE(record.WaitForLine("load tid="));
    core.Signal(SIGINT);
    ASSERT_EQ(core.WaitExit(), 0);
    std::string output = core.PlainOutput();
    EXPECT_NE(output.find(kStartedLine), std::string::npos);
    EXPECT_GT(output.find(kStoppingLine), output.find(kStartedLine));
    EXPECT_EQ(record.LinesStartingWith("open ").size(), 1u);
    EXPECT_EQ(record.LinesStartingWith("close ").size(), 1u);
}

// Plugin code, and every process a plugin starts, runs with the signal mask
// of a plain process: a helper that a plugin stops with SIGTERM must end,
// or a plugin waiting for it in Close hangs the stop. The stop signals still
// reach the stop through the I/O thread, whichever thread takes them.
TEST(StopSignal, PluginCodeAndTheChildrenItStartsRunWithAPlainMask)
{
    InstallTree tree;
    const std::string plugin = tree.AddPlugin(
        "p.so", std::string("id=0x30000\nworker=1\nread=1\nwrite=1\nmask3=0x10\nmask6=") + kBroadcastLogMask +
                    "\non_load=child how=spawn label=load\non_open=child how=fork label=open\n"
                    "worker_actions=child how=spawn label=worker\nreader_actions=child how=fork label=reader\n"
                    "on_broadcast=child how=spawn label=broadcast\non_write=child how=fork label=write\n");
    CoreProcess core(tree);
    ASSERT_TRUE(WaitForStart(core));
    SendPluginCommand(plugin, "event flags=0x8 type=0x10 len=2 fill=w label=e;" + BroadcastCommand(5, "b"));
    const PluginRecord record(plugin);
    ASSERT_TRUE(WaitUntil([&] { return record.LinesStartingWith("child ").size() == 6; }));

    for (const std::string& line : record.LinesStartingWith("child ")) {
        SCOPED_TRACE(line);
        const long pid = std::stol(Field(line, "pid"));
        ASSERT_GT(pid, 0);
        EXPECT_EQ(BlockedStopSignals(pid), 0);  // what the plugin's thread had
        ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGTERM), 0);
        EXPECT_TRUE(WaitUntil([&] { return Ended(pid); })) << "SIGTERM did not end the child";
    }
    core.Signal(SIGTERM);
    EXPECT_EQ(core.WaitExit(), 0);
}

// A stop signal taken by a plugin's thread, while the I/O thread and the
// main loop are idle, still stops the core.
TEST(StopSignal, ASignalTakenByAPluginThreadStopsTheCore)
{
    InstallTree tree;
    const std::string plugin = tree.AddPlugin("p.so", "id=0x30000\nworker=1\n");
    CoreProcess core(tree);
    ASSERT_TRUE(WaitForStart(core));
    const PluginRecord record(plugin);
    ASSERT_TRUE(record.WaitForLine("worker tid="));
    const std::string worker = Field(record.LinesStartingWith("worker tid=").at(0), "tid");
    ASSERT_EQ(syscall(SYS_tgkill, core.pid(), std::stoi(worker), SIGTERM), 0);
    EXPECT_EQ(core.WaitExit(), 0) << core.PlainOutput();
}

}  // namespace
}  // namespace dvrtest
