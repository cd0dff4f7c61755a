// The stop signals reach the I/O thread alone. A thread that took one while
// it slept on a condition variable, the idle main loop above all, passed it
// on only once it woke; under ThreadSanitizer, which holds such a signal
// back, the core then never stopped. Every other thread of the core, the
// plugins' included, keeps SIGINT, SIGTERM and SIGQUIT blocked.
#include <signal.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "core_process.h"
#include "event_support.h"
#include "monitor_support.h"

namespace dvrtest {
namespace {

// Whether the thread blocks all three stop signals, from its SigBlk line.
bool BlocksStopSignals(int pid, const std::string& tid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + tid + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, 7, "SigBlk:") != 0)
            continue;
        const unsigned long long blocked = std::stoull(line.substr(7), nullptr, 16);
        const unsigned long long stop = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGQUIT - 1));
        return (blocked & stop) == stop;
    }
    ADD_FAILURE() << "no status of thread " << tid;
    return false;
}

TEST(StopSignals, OnlyTheIoThreadTakesThem)
{
    InstallTree tree;
    const std::string plugin =
        tree.AddPlugin("p.so", "id=0x30000\nworker=1\nread=1\nreader_blocks=1\non_ipc=log text=relayed\n");
    CoreOptions options;
    options.withParent = true;
    CoreProcess core(tree, options);
    ASSERT_TRUE(core.WaitForOutput(kStarted));
    ASSERT_TRUE(core.SendPacket(100, "x", 0x300000));
    const PluginRecord record(plugin);
    ASSERT_TRUE(WaitUntil([&] { return record.Count(" code=4 ") == 1 && record.Count("reader tid=") == 1; }));

    const auto tid = [&](const std::vector<std::string>& lines) { return Field(lines.at(0), "tid"); };
    EXPECT_FALSE(BlocksStopSignals(core.pid(), tid(LinesWith(record, "ioctl tid=", " code=4 "))));
    EXPECT_TRUE(BlocksStopSignals(core.pid(), std::to_string(core.pid()))) << "the main thread";
    EXPECT_TRUE(BlocksStopSignals(core.pid(), tid(record.LinesStartingWith("worker tid=")))) << "the worker";
    EXPECT_TRUE(BlocksStopSignals(core.pid(), tid(record.LinesStartingWith("reader tid=")))) << "the reader";

    core.Signal(SIGTERM);
    EXPECT_EQ(core.WaitExit(), 0);
}

}  // namespace
}  // namespace dvrtest
