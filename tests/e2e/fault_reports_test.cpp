// A plugin that crashes the core, stalls it or holds up its stop is named:
// the crash line on the console and in syslog, the watchdog's warnings and
// the line when the call returns. The core under test is the build whose
// watchdog reports after 1 s instead of 10 s.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_private_mounts.h"
#include "core_process.h"
#include "plugin_run.h"
#include "syslog_support.h"

namespace dvrtest {
namespace {

void UseQuickWatchdogCore(const InstallTree& tree)
{
    std::filesystem::copy_file(DVR_QUICK_CORE_EXE, tree.exe, std::filesystem::copy_options::overwrite_existing);
}

// The first console line that contains `text`, or "".
std::string LineWith(const std::string& output, const std::string& text)
{
    for (const std::string& line : ConsoleLines(output))
        if (line.find(text) != std::string::npos)
            return line;
    return "";
}

// ---- Crash reports -------------------------------------------------------

enum class Trigger { kNone, kParentPacket, kStop };

struct CrashCase {
    const char* name;
    const char* config;  // of the plugin `file`, id 0x40000
    Trigger trigger;
    int signal;
    std::vector<const char*> expected;  // in the crash line
    const char* inFrames = nullptr;     // in one of the frame lines
    const char* file = "faulty.so";
    const char* variant = "test_plugin";
    // Not null: the configuration of "a.so", loaded first, which brings in
    // `file` (test_plugin_needed.so) as its dependency.
    const char* needsIt = nullptr;
};

constexpr uint32_t kRelayKind = 100;
constexpr uint32_t kFaultyTarget = 0x400000;  // addresses id 0x40000

const CrashCase kCrashCases[] = {
    {"NullWriteInOpen", "on_open=crash\n", Trigger::kNone, SIGSEGV,
     {"SIGSEGV (signal 11) at address 0x0", "in plugin faulty.so, in its Open,", "on the main thread",
      "(faulty.so+0x"},
     " Open+0x"},
    {"NullWriteInWrite", "write=1\nmask2=0x10\non_open=event flags=0x4 type=0x10 len=4\non_write=crash\n",
     Trigger::kNone, SIGSEGV, {"SIGSEGV", "in plugin faulty.so, in its Write,", "on the main thread"}},
    {"NullWriteInRelayedPacket", "on_ipc=crash\n", Trigger::kParentPacket, SIGSEGV,
     {"SIGSEGV", "in plugin faulty.so, in its IOCTL,", "on the I/O thread"}},
    {"NullWriteInBroadcastRead",
     "read=1\nmask2=0x10\non_open=broadcast flags=0x4 type=0x10 tag=7 len=4\non_broadcast=crash\n", Trigger::kNone,
     SIGSEGV, {"SIGSEGV", "in plugin faulty.so, in its Read,", "on a broadcast handler thread"}},
    {"NullWriteOnThePluginsOwnThread", "on_open=thread then=crash\n", Trigger::kNone, SIGSEGV,
     {"SIGSEGV", "in plugin faulty.so, outside its entry points,", "on a thread a plugin started"}},
    {"AbortInClose", "on_close=abort\n", Trigger::kStop, SIGABRT,
     {"SIGABRT (signal 6) sent by process", "in plugin faulty.so, in its Close, inside ", "on the main thread"},
     " abort+0x"},
    {"StackOverflowOnTheWorkerThread", "worker=1\nworker_blocks=0\nworker_actions=recurse\n", Trigger::kNone,
     SIGSEGV, {"SIGSEGV", "in plugin faulty.so, in its IOCTL,", "on its worker thread"}},
    {"WildEventPayloadFaultsInTheCore", "on_open=event flags=0x4 type=0x10 len=64 wild=0x10\n", Trigger::kNone,
     SIGSEGV,
     {"SIGSEGV (signal 11) at address 0x10", "in the core's event function, called from plugin faulty.so in its Open,",
      "on the main thread"}},
    // A library's constructors and destructors run inside dlopen and dlclose.
    {"NullWriteInTheConstructors", "on_init=crash\n", Trigger::kNone, SIGSEGV,
     {"SIGSEGV (signal 11) at address 0x0", "in plugin faulty.so, in its constructors,", "on the main thread"}},
    {"NullWriteInTheDestructorsOfARejectedPlugin", "load_return=-1\non_fini=crash\n", Trigger::kNone, SIGSEGV,
     {"SIGSEGV", "in plugin faulty.so, in its destructors,", "on the main thread", "(faulty.so+0x"}},
    {"AbortInTheDestructorsAtTheStop", "on_fini=abort\n", Trigger::kStop, SIGABRT,
     {"SIGABRT", "in plugin faulty.so, in its destructors, inside ", "on the main thread"}, " abort+0x"},
    // No core code on the stack: the plugin nearest the top is to blame.
    {"AbortOnThePluginsOwnThread", "on_open=thread then=abort\n", Trigger::kNone, SIGABRT,
     {"SIGABRT", "in plugin faulty.so, outside its entry points, inside ", "on a thread a plugin started"},
     " abort+0x"},
    // The report ends the process, not a fault that may not come again.
    {"AFaultThatDoesNotRecurStillEndsTheCore", "on_open=lostfault;abort\n", Trigger::kNone, SIGSEGV,
     {"SIGSEGV (signal 11) at address 0x10", "in plugin faulty.so, in its Open, inside "}},
    // A plugin that was loaded before as another's dependency.
    {"NullWriteInOpenOfAPluginLoadedBeforeAsADependency", "on_open=crash\n", Trigger::kNone, SIGSEGV,
     {"in plugin test_plugin_needed.so, in its Open,", "(test_plugin_needed.so+0x"}, nullptr,
     "test_plugin_needed.so", "test_plugin_needed", "id=0x10000\n"},
    // The symbol's name holds ESC sequences and a bell: shown escaped.
    {"NullWriteInAFunctionNamedWithTerminalControls", "on_open=crash oddname=1\n", Trigger::kNone, SIGSEGV,
     {"in plugin faulty.so, in its Open,", " Crash\\x1B[2J\\x1B]0;owned\\x07Here+0x"},
     " Crash\\x1B[2J\\x1B]0;owned\\x07Here+0x"},
};

void PrintTo(const CrashCase& crash, std::ostream* out) { *out << crash.name; }

class CrashReport : public ::testing::TestWithParam<CrashCase> {};

// Without the report the core ends by the same signal; with it, one line
// says who, and the frames follow.
TEST_P(CrashReport, NamesThePluginTheEntryPointAndTheThreadThenEndsByTheSignal)
{
#ifdef DVR_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizer reports faults itself; the core leaves these signals to it";
#endif
    const CrashCase& crash = GetParam();
    InstallTree tree;
    UseQuickWatchdogCore(tree);
    tree.AddPlugin(crash.file, std::string("id=0x40000\n") + crash.config, crash.variant);
    if (crash.needsIt != nullptr)
        tree.AddPlugin("a.so", crash.needsIt, "test_plugin_needs");
    const std::string why = PrivateMountsUnavailable();
    std::unique_ptr<FakeSyslog> logger;
    CoreOptions options;
    options.withParent = crash.trigger == Trigger::kParentPacket;
    if (why.empty()) {
        logger = std::make_unique<FakeSyslog>(tree.root + "/log.sock");
        options.wrapper = WithDevLog(tree.root, tree.root + "/log.sock");
    }
    CoreProcess core(tree, options);
    if (crash.trigger != Trigger::kNone) {
        ASSERT_TRUE(WaitForStart(core));
        if (crash.trigger == Trigger::kParentPacket)
            ASSERT_TRUE(core.SendPacket(kRelayKind, "go", kFaultyTarget));
        else
            core.Signal(SIGINT);
    }
    ASSERT_EQ(core.WaitExit(), 128 + crash.signal) << core.PlainOutput();

    const std::string console = core.PlainOutput();
    const std::string line = LineWith(console, "core   crash: ");
    for (const char* text : crash.expected)
        EXPECT_NE(line.find(text), std::string::npos) << text << "\n" << console;
    EXPECT_EQ(ColourOf(core.Output(), line.substr(line.find("crash: "))), 31) << "critical";
    EXPECT_NE(LineWith(console, "core   crash frame 0: "), "") << console;
    EXPECT_EQ(core.Output().find('\a'), std::string::npos) << "no text of the plugin's drives the terminal";
    if (crash.inFrames != nullptr) {
        bool found = false;
        for (const std::string& frame : ConsoleLines(console))
            found |= frame.find("crash frame ") != std::string::npos && frame.find(crash.inFrames) != std::string::npos;
        EXPECT_TRUE(found) << crash.inFrames << "\n" << console;
    }
    if (!logger) {
        std::cout << "[ NOTE     ] syslog not checked: " << why << "\n";
        return;
    }
    std::vector<std::string> messages = logger->Messages(500ms);
    const std::string crashLine = line.substr(line.find("crash: "));
    bool inSyslog = false;
    for (const std::string& message : messages)
        inSyslog |= message.rfind("<10>", 0) == 0 && EndsWith(message, ": " + crashLine);
    for (const std::string& message : messages)
        EXPECT_EQ(message.find_first_of("\x1B\a"), std::string::npos) << message;
    EXPECT_TRUE(inSyslog) << crashLine << "\n" << ::testing::PrintToString(messages);
}

INSTANTIATE_TEST_SUITE_P(Faults, CrashReport, ::testing::ValuesIn(kCrashCases),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return info.param.name; });

// Four threads of a plugin fault at the same moment with the same signal:
// one of them reports, the others wait for it, and the report is whole
// every time: one crash line and frames down to the thread's start.
TEST(SimultaneousCrashes, OneWholeReportEveryTime)
{
#ifdef DVR_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizer reports faults itself; the core leaves these signals to it";
#endif
    constexpr int kRuns = 12;
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        InstallTree tree;
        tree.AddPlugin("faulty.so", "id=0x40000\non_open=thread then=crash count=4\n");
        CoreProcess core(tree);
        ASSERT_EQ(core.WaitExit(), 128 + SIGSEGV) << core.PlainOutput();
        const std::string console = core.PlainOutput();
        EXPECT_EQ(core.CountOutput("crash: "), 1) << console;
        EXPECT_NE(LineWith(console, "in plugin faulty.so, outside its entry points, on a thread a plugin started"), "")
            << console;
        // The walk ends in the C library, where the thread began.
        int frames = 0;
        std::string last;
        for (const std::string& line : ConsoleLines(console))
            if (line.find("crash frame ") != std::string::npos) {
                EXPECT_NE(line.find("crash frame " + std::to_string(frames++) + ": "), std::string::npos) << console;
                last = line;
            }
        EXPECT_GE(frames, 3) << console;
        EXPECT_NE(last.find("libc.so.6+0x"), std::string::npos) << console;
        if (HasFailure())
            return;
    }
}

// ---- Stall reports -------------------------------------------------------

// The plugins wait in their calls until the test writes a word into the
// release file, so each call lasts exactly until its report was seen.
class StallReport : public ::testing::Test {
protected:
    void SetUp() override
    {
        UseQuickWatchdogCore(tree_);
        releasePath_ = tree_.root + "/release";
        std::ofstream(releasePath_).flush();
    }
    std::string AwaitRelease(const std::string& word) const
    {
        return "await file=" + releasePath_ + " text=<" + word + "> ms=60000";
    }
    void Release(const std::string& word) const { std::ofstream(releasePath_, std::ios::app) << "<" << word << ">"; }

    InstallTree tree_;
    std::string releasePath_;
};

TEST_F(StallReport, ASlowLoadWriteAndCloseAreReportedWithWhatTheyHoldUp)
{
    tree_.AddPlugin("slowload.so", "id=0x10000\non_load=" + AwaitRelease("load") + "\n");
    tree_.AddPlugin("slowwrite.so", "id=0x20000\nwrite=1\nmask2=0x10\non_open=event flags=0x4 type=0x10 len=4\n"
                                    "on_write=" + AwaitRelease("write") + "\n");
    tree_.AddPlugin("slowclose.so", "id=0x30000\non_close=" + AwaitRelease("close") + "\n");
    CoreProcess core(tree_);

    ASSERT_TRUE(core.WaitForOutput("plugin slowload.so has been in Load on the main thread for ")) << core.PlainOutput();
    EXPECT_TRUE(core.WaitForOutput(": the start waits"));
    Release("load");
    ASSERT_TRUE(core.WaitForOutput("plugin slowwrite.so has been in Write on the main loop for ")) << core.PlainOutput();
    EXPECT_TRUE(core.WaitForOutput(": no event is delivered meanwhile"));
    Release("write");
    ASSERT_TRUE(core.WaitForOutput("plugin slowwrite.so returned from Write after ")) << core.PlainOutput();
    core.Signal(SIGINT);
    ASSERT_TRUE(core.WaitForOutput("the stop has waited ")) << core.PlainOutput();
    Release("close");
    ASSERT_EQ(core.WaitExit(), 0) << core.PlainOutput();

    const std::string raw = core.Output(), plain = core.PlainOutput();
    const std::string closeWait = LineWith(plain, "the stop has waited ");
    EXPECT_NE(closeWait.find(" for plugin slowclose.so: its Close has not returned"), std::string::npos) << plain;
    EXPECT_EQ(ColourOf(raw, closeWait.substr(closeWait.find("the stop"))), 33) << "a warning";
    const std::string returned = LineWith(plain, "plugin slowwrite.so returned from Write after ");
    EXPECT_EQ(ColourOf(raw, returned.substr(returned.find("plugin "))), 32) << "an info line";
    EXPECT_EQ(LineWith(plain, "slowclose.so returned from"), "") << "a stop step, not a call of the running core";
    EXPECT_LT(plain.find("has been in Write"), plain.find("returned from Write"));
}

// After the close pass the stop waits for broadcast handler threads, then
// for each plugin's reader thread; each wait names its plugin.
TEST_F(StallReport, TheStopNamesThePluginsWhoseThreadsItWaitsFor)
{
    tree_.AddPlugin("handler.so", "id=0x10000\nread=1\nmask2=0x10\n"
                                  "on_open=broadcast flags=0x4 type=0x10 tag=7 len=4\n"
                                  "on_broadcast=" + AwaitRelease("handler") + "\n");
    tree_.AddPlugin("reader.so", "id=0x20000\nread=1\nreader_actions=" + AwaitRelease("reader") + "\n");
    CoreProcess core(tree_);
    ASSERT_TRUE(WaitForStart(core));
    core.Signal(SIGINT);
    ASSERT_TRUE(core.WaitForOutput("for plugin handler.so: a broadcast handler thread is still in its Read"))
        << core.PlainOutput();
    Release("handler");
    ASSERT_TRUE(core.WaitForOutput("for plugin reader.so: its reader thread has not ended (its Read has not returned)"))
        << core.PlainOutput();
    Release("reader");
    ASSERT_EQ(core.WaitExit(), 0) << core.PlainOutput();
    const std::string plain = core.PlainOutput();
    EXPECT_LT(plain.find("the stop's wait for broadcast handler threads ended after "),
              plain.find("for plugin reader.so: its reader thread"))
        << plain;
}

// A library's constructors (inside dlopen) hold up the start, its
// destructors (inside the stop's dlclose) the stop; each is named.
TEST_F(StallReport, ALibrarysConstructorsAndDestructorsAreReportedLikeItsEntryPoints)
{
    tree_.AddPlugin("slowinit.so", "id=0x10000\non_init=" + AwaitRelease("init") + "\non_fini=" + AwaitRelease("fini") + "\n");
    CoreProcess core(tree_);
    ASSERT_TRUE(core.WaitForOutput("plugin slowinit.so has been in its constructors on the main thread for "))
        << core.PlainOutput();
    EXPECT_TRUE(core.WaitForOutput(": the start waits"));
    Release("init");
    ASSERT_TRUE(core.WaitForOutput("plugin slowinit.so returned from its constructors after ")) << core.PlainOutput();
    ASSERT_TRUE(WaitForStart(core));
    core.Signal(SIGINT);
    ASSERT_TRUE(core.WaitForOutput("for plugin slowinit.so: its library's destructors have not returned"))
        << core.PlainOutput();
    Release("fini");
    ASSERT_TRUE(core.WaitForOutput("the stop's wait for plugin slowinit.so ended after ")) << core.PlainOutput();
    EXPECT_EQ(core.WaitExit(), 0) << core.PlainOutput();
}

// The relay holds the I/O thread: the stop packet and the stop signal that
// arrive meanwhile are named in the reports that follow them.
TEST_F(StallReport, AStuckRelayNamesTheStopsWaitingBehindIt)
{
    tree_.AddPlugin("stuck.so", "id=0x40000\non_ipc=" + AwaitRelease("ipc") + "\n");
    CoreOptions options;
    options.withParent = true;
    CoreProcess core(tree_, options);
    ASSERT_TRUE(WaitForStart(core));
    ASSERT_TRUE(core.SendPacket(kRelayKind, "hold", kFaultyTarget));
    const std::string stalled = "plugin stuck.so has been in IOCTL on the I/O thread for ";
    ASSERT_TRUE(core.WaitForOutput(stalled)) << core.PlainOutput();
    EXPECT_TRUE(core.WaitForOutput(": the parent link, the housekeeping and the stop signals wait"));
    EXPECT_EQ(LineWith(core.PlainOutput(), " waits"), "") << "nothing waits yet";

    ASSERT_TRUE(core.SendPacket(8));  // the stop packet
    ASSERT_TRUE(core.WaitForOutput("; a stop packet from the parent waits")) << core.PlainOutput();
    core.Signal(SIGTERM);
    ASSERT_TRUE(core.WaitForOutput("; a stop signal (SIGTERM) and a stop packet from the parent waits"))
        << core.PlainOutput();
    Release("ipc");
    ASSERT_TRUE(core.WaitForOutput("plugin stuck.so returned from IOCTL after ")) << core.PlainOutput();
    EXPECT_EQ(core.WaitExit(), 0) << core.PlainOutput();
}

// A relay that holds the I/O thread for seconds makes the next tick late:
// the stall report says so, and no clock jump is reported, since the clock
// never moved.
TEST_F(StallReport, ALateTickIsNoClockJump)
{
    tree_.AddPlugin("slow.so", "id=0x40000\non_ipc=sleep ms=3500\n");
    CoreOptions options;
    options.withParent = true;
    CoreProcess core(tree_, options);
    ASSERT_TRUE(WaitForStart(core));
    std::this_thread::sleep_for(std::chrono::milliseconds(600));  // the ticks have begun
    ASSERT_TRUE(core.SendPacket(kRelayKind, "hold", kFaultyTarget));
    ASSERT_TRUE(core.WaitForOutput("plugin slow.so returned from IOCTL after ")) << core.PlainOutput();
    // The late tick runs once the relay has returned, and more follow.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    ASSERT_TRUE(core.SendPacket(8));  // the stop packet
    EXPECT_EQ(core.WaitExit(), 0) << core.PlainOutput();
    EXPECT_EQ(core.CountOutput("system time changed by"), 0) << core.PlainOutput();
}

}  // namespace
}  // namespace dvrtest
