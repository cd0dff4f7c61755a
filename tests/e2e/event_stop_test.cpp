// The event bus while the core stops: queued events are refused but log
// lines still print, every accepted event is delivered before the loop
// returns, and handler threads that run, wait or would start during the
// stop neither crash nor hang it.
#include <signal.h>

#include <gtest/gtest.h>

#include "core_process.h"
#include "event_support.h"
#include "monitor_support.h"

namespace dvrtest {
namespace {

// "0*N,1*M" (either part may be missing): the number of events accepted
// before the first refusal, or -1 when the results are in any other shape.
int AcceptedBeforeRefusals(const std::string& values, int total)
{
    int accepted = 0, refused = 0;
    size_t at = 0;
    while (at < values.size()) {
        size_t end = values.find(',', at);
        std::string run = values.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? values.size() : end + 1;
        size_t star = run.find('*');
        int value = std::stoi(run.substr(0, star));
        int count = star == std::string::npos ? 1 : std::stoi(run.substr(star + 1));
        if (value == 0 && refused == 0)
            accepted += count;
        else if (value == 1)
            refused += count;
        else
            return -1;
    }
    return accepted + refused == total ? accepted : -1;
}

TEST(EventStop, QueuedEventsAreRefusedWhileStoppingAndAcceptedOnesAllDelivered)
{
    InstallTree tree;
    const int kFlood = 20000;
    std::string flooder = tree.AddPlugin(
        "flooder.so",
        "id=0x20000\nworker=1\n"
        "on_close=event flags=0x8 type=0x10 len=2 label=late;log level=50 text=closing%20now;" +
            BroadcastCommand(4, "latebroadcast") + ";query src=0x20000 label=latequery\n");
    std::string sink =
        tree.AddPlugin("sink.so", std::string("id=0x30000\nwrite=1\nread=1\nmask3=0x10\nmask6=") + kBroadcastLogMask);
    CoreProcess core(tree);
    ASSERT_TRUE(WaitForStart(core));
    PluginRecord record(flooder), sinkRecord(sink);

    SendPluginCommand(flooder, "events count=" + std::to_string(kFlood) + " flags=0x8 type=0x10 len=8 fill=f label=flood");
    ASSERT_TRUE(sinkRecord.WaitForLine("text=ffffffff"));
    core.Signal(SIGTERM);  // while the flood is still coming, as a rule
    ASSERT_EQ(core.WaitExit(), 0);

    auto flood = record.LinesStartingWith("result label=flood ");
    ASSERT_EQ(flood.size(), 1u);
    const int accepted = AcceptedBeforeRefusals(Field(flood[0], "values"), kFlood);
    ASSERT_GE(accepted, 1) << flood[0];
    EXPECT_EQ(static_cast<int>(LinesWith(sinkRecord, "write ", "text=ffffffff").size()), accepted);

    // In Close, after the loop has returned; broadcasts still run then.
    EXPECT_EQ(ResultOf(record, "late"), "1");
    EXPECT_NE(core.PlainOutput().find("closing now"), std::string::npos) << core.PlainOutput();
    EXPECT_EQ(ResultOf(record, "latebroadcast"), "0");
    EXPECT_EQ(ResultOf(record, "latequery"), "-1");
    EXPECT_EQ(LinesWith(sinkRecord, "broadcast ", "tag=4").size(), 1u);
}

// At the stop one handler thread is still inside a slow Read, another waits
// on its mailbox for a buffer that its keeper never gives back, and a
// plugin broadcasts from its Close: that broadcast reaches the other
// read-enabled plugins, closed or not, which the stop then waits for.
TEST(EventStop, HandlerThreadsRunningWaitingOrStartingAtTheStopNeitherCrashNorHangIt)
{
    InstallTree tree;
    std::string sender = tree.AddPlugin(
        "sender.so", "id=0x10000\nworker=1\non_close=" + BroadcastCommand(6, "duringstop") + "\n");
    std::string slow = tree.AddPlugin(
        "slow.so", std::string("id=0x20000\nread=1\nmask6=") + kBroadcastLogMask +
                       "\non_broadcast=sleep ms=1500;query label=slept\n");
    std::string answerer = tree.AddPlugin(
        "answerer.so", std::string("id=0x30000\nread=1\nmask6=") + kBroadcastLogMask +
                           "\non_broadcast=event flags=0x8 type=0x10 tag=1 len=3 fill=a label=first;"
                           "event flags=0x8 type=0x10 tag=1 len=3 fill=b label=second\n");
    std::string keeper = tree.AddPlugin("keeper.so", "id=0x40000\nwrite=1\nmask3=0x10\nwrite_keep=1\n");
    CoreProcess core(tree, KeptBufferOptions());
    ASSERT_TRUE(WaitForStart(core));
    PluginRecord slowRecord(slow), answers(answerer), keeperRecord(keeper);
    ASSERT_TRUE(slowRecord.WaitForLine("reader tid="));
    ASSERT_TRUE(answers.WaitForLine("reader tid="));

    SendPluginCommand(sender, BroadcastCommand(5, "b"));
    ASSERT_TRUE(slowRecord.WaitForLine("broadcast tid="));
    ASSERT_TRUE(keeperRecord.WaitForLine("text=aaa"));
    EXPECT_EQ(WaitForResult(answers, "first"), "0");
    core.Signal(SIGTERM);
    ASSERT_EQ(core.WaitExit(60s), 0) << core.PlainOutput();

    EXPECT_EQ(ResultOf(PluginRecord(sender), "duringstop"), "0");
    EXPECT_EQ(LinesWith(slowRecord, "broadcast ", "tag=6").size(), 1u);
    EXPECT_EQ(LinesWith(answers, "broadcast ", "tag=6").size(), 1u);
    // The slow Reads were waited for: they finished before the library was unloaded.
    const auto lines = slowRecord.Lines();
    const int unload = LineIndex(lines, "unload ");
    ASSERT_GE(unload, 0);
    EXPECT_EQ(slowRecord.Count("result label=slept "), 2);
    EXPECT_EQ(LineIndex({lines.begin() + unload, lines.end()}, "result label=slept "), -1);
    // The waiting handler gave up, and its payload was never queued.
    EXPECT_EQ(ResultOf(answers, "second"), "1");
    EXPECT_TRUE(LinesWith(keeperRecord, "write ", "text=bbb").empty());
    EXPECT_EQ(core.CountOutput("leaked by plugin 00040000"), 1) << core.PlainOutput();
}

// A handler thread still runs the plugin's code after its Read: the C
// library calls the thread-specific-data destructors once the thread's
// procedure has returned. The stop waits for that too before it unloads the
// library; the later plugin's slow reader keeps the process alive long
// enough for a destructor left running in an unloaded library to fault.
TEST(EventStop, TheStopUnloadsALibraryOnlyAfterItsHandlerThreadsHaveEnded)
{
    InstallTree tree;
    std::string keyed = tree.AddPlugin("a_keyed.so", "id=0x10000\nread=1\nmask2=0x10\n"
                                                     "on_open=broadcast flags=0x4 type=0x10 tag=7 len=4\n"
                                                     "on_broadcast=slowkey ms=2000\n");
    tree.AddPlugin("b_slowreader.so", "id=0x20000\nread=1\nreader_actions=sleep ms=6000\n");
    CoreProcess core(tree);
    ASSERT_TRUE(WaitForStart(core));
    PluginRecord record(keyed);
    ASSERT_TRUE(record.WaitForLine("broadcast tid="));
    core.Signal(SIGTERM);
    ASSERT_EQ(core.WaitExit(60s), 0) << core.PlainOutput();

    EXPECT_EQ(core.CountOutput("crash: "), 0) << core.PlainOutput();
    const auto lines = record.Lines();
    const int keyEnd = LineIndex(lines, "tsd-end ");
    ASSERT_GE(keyEnd, 0) << "the destructor ran to its end";
    EXPECT_LT(keyEnd, LineIndex(lines, "fini ")) << "before the library was released";
}

}  // namespace
}  // namespace dvrtest
