// Opening, closing and unloading plugins, their threads (also those that
// never return) and the buffers they never gave back, seen from outside.
#include <filesystem>
#include <regex>

#include "event_support.h"
#include "plugin_run.h"

namespace dvrtest {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

constexpr int kDebugColour = 35;

// The attributes of the plugins.xml row of `filename`.
std::string PluginRow(const std::string& document, const std::string& filename)
{
    size_t at = document.find("Filename=\"" + filename + "\"");
    if (at == std::string::npos)
        return "";
    size_t start = document.rfind('<', at);
    return document.substr(start, document.find('>', at) - start);
}

TEST(PluginLifecycle, FailedOpenIsRecordedAndStillClosedAndUnloaded)
{
    InstallTree tree;
    std::string three = tree.AddPlugin("three.so", "id=0x10000\nopen_return=3\n");
    FinishedRun run = RunUntilStopped(tree);
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> lines = PluginRecord(three).Lines();
    int open = IndexOfLine(lines, "open "), close = IndexOfLine(lines, "close "), unload = IndexOfLine(lines, "unload ");
    ASSERT_GE(open, 0);
    EXPECT_LT(open, close);
    EXPECT_LT(close, unload);
    EXPECT_EQ(Field(lines[open], "size"), "20");
    EXPECT_EQ(Field(lines[open], "w"), "0,0,0");
    EXPECT_EQ(Field(lines[close], "size"), "12");
    EXPECT_EQ(Field(lines[unload], "size"), "8");
    EXPECT_EQ(Field(lines[unload], "outsize"), "12");
    EXPECT_NE(PluginRow(tree.ReadWorkFile("plugins.xml"), "three.so").find("OpenCode=\"3\""), std::string::npos)
        << tree.ReadWorkFile("plugins.xml");
}

// Keys 0, 7 and 0x20 close and unload in the order 0x20, 7, 0, whatever the
// load order; failed Close and Unload calls are logged at debug level.
TEST(PluginLifecycle, CloseAndUnloadOrderFollowsCategoryFiveMask)
{
    InstallTree tree;
    const std::pair<const char*, const char*> plugins[] = {
        {"a0.so", "id=0x10000\nmask5=0\n"}, {"b20.so", "id=0x20000\nmask5=0x20\n"}, {"c7.so", "id=0x30000\nmask5=7\n"}};
    for (const auto& [name, config] : plugins)
        tree.AddPlugin(name, std::string(config) + "close_error=4\nunload_return=1\n");
    FinishedRun run = RunUntilStopped(tree);
    EXPECT_EQ(run.status, 0);
    Names closed, unloaded;
    for (const std::string& line : ConsoleLines(run.plain)) {
        std::smatch match;
        if (std::regex_search(line, match, std::regex("plugin (\\S+) close returned 0 error 4$")))
            closed.push_back(match[1]);
        if (std::regex_search(line, match, std::regex("plugin (\\S+) unload returned 1 error 0$")))
            unloaded.push_back(match[1]);
    }
    EXPECT_EQ(closed, (Names{"b20.so", "c7.so", "a0.so"}));
    EXPECT_EQ(unloaded, (Names{"b20.so", "c7.so", "a0.so"}));
    EXPECT_EQ(ColourOf(run.raw, "plugin a0.so close returned 0 error 4"), kDebugColour);
    EXPECT_EQ(ColourOf(run.raw, "plugin a0.so unload returned 1 error 0"), kDebugColour);
}

// A reader whose Read returns only after Close, and a worker serving the
// plugin's whole life: both have ended before Unload, and the stop does not
// hang on them.
TEST(PluginLifecycle, ReaderAndWorkerEndBeforeUnload)
{
    InstallTree tree;
    std::string plugin = tree.AddPlugin("threads.so", "id=0x10000\nworker=1\nread=1\nreader_blocks=1\n");
    std::string quick = tree.AddPlugin("quick.so", "id=0x20000\nread=1\n");  // its Read returns at once
    FinishedRun run = RunUntilStopped(tree);
    EXPECT_EQ(run.status, 0);

    std::vector<std::string> lines = PluginRecord(plugin).Lines();
    int load = IndexOfLine(lines, "load "), reader = IndexOfLine(lines, "reader ");
    int close = IndexOfLine(lines, "close "), unload = IndexOfLine(lines, "unload ");
    int readerEnd = IndexOfLine(lines, "reader-end"), workerEnd = IndexOfLine(lines, "worker-end");
    ASSERT_GE(reader, 0);
    ASSERT_GE(unload, 0);
    EXPECT_LT(close, readerEnd);
    EXPECT_LT(readerEnd, unload);
    EXPECT_LT(workerEnd, unload);
    EXPECT_EQ(Field(lines[reader], "b12"), "1");
    EXPECT_EQ(Field(lines[reader], "data"), "0");
    EXPECT_EQ(Field(lines[reader], "outsize"), "20");
    std::string mainTid = Field(lines[load], "tid");
    EXPECT_NE(Field(lines[reader], "tid"), mainTid);
    EXPECT_EQ(Field(lines[unload], "tid"), mainTid);

    std::vector<std::string> quickLines = PluginRecord(quick).Lines();
    EXPECT_LT(IndexOfLine(quickLines, "reader-end"), IndexOfLine(quickLines, "close "));
}

// An hour: far longer than any test waits.
const char kNeverReturns[] = "sleep ms=3600000";

// Plugins that never give back a thread the core waits for at the stop: a
// reader Read, a worker IOCTL or a broadcast Read that does not return
// after Close. The stop waits for them without a time limit, as it must
// before it may release their library (the operator's guide says so): every
// plugin is closed, none is unloaded, and the core is still running.
TEST(PluginLifecycle, ThreadThatNeverReturnsAfterCloseHoldsUpTheStop)
{
    const struct {
        const char* what;
        std::string config;
        bool broadcast;  // the hang starts with a broadcast to it
    } cases[] = {
        {"reader Read", std::string("id=0x20000\nread=1\nreader_actions=") + kNeverReturns + "\n", false},
        {"worker IOCTL", std::string("id=0x20000\nworker=1\nworker_blocks=0\nworker_actions=") + kNeverReturns + "\n",
         false},
        {"broadcast Read", std::string("id=0x20000\nread=1\nmask6=") + kBroadcastLogMask + "\non_broadcast=" +
                               kNeverReturns + "\n",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InstallTree tree;
        const std::string sender = tree.AddPlugin("a-sender.so", "id=0x10000\nworker=1\n");
        const std::string stuck = tree.AddPlugin("b-stuck.so", c.config);
        CoreProcess core(tree);
        ASSERT_TRUE(WaitForStart(core));
        if (c.broadcast) {
            SendPluginCommand(sender, BroadcastCommand(3, "hang"));
            ASSERT_TRUE(PluginRecord(stuck).WaitForLine("broadcast tid="));
        }
        core.Signal(SIGTERM);
        ASSERT_TRUE(PluginRecord(stuck).WaitForLine("close tid="));
        ASSERT_TRUE(PluginRecord(sender).WaitForLine("close tid="));
        // Both plugins are closed; the stop now waits for the stuck thread.
        EXPECT_EQ(core.WaitExit(2s), -1) << "the stop went on without the stuck thread";
        EXPECT_EQ(PluginRecord(stuck).Count("unload tid="), 0);
        EXPECT_TRUE(core.Running());
    }
}

// The library of ID 0x470000 stays loaded after its Unload; every other one
// is released. Each copy's destructor records which other copies were still
// loaded when it ran.
TEST(PluginLifecycle, Id470000IsNeverReleased)
{
    InstallTree tree;
    std::string first = tree.AddPlugin("first.so", "id=0x20000\nmask5=2\n");   // unloaded first
    std::string resident = tree.AddPlugin("resident.so", "id=0x470000\nmask5=1\n");
    std::string last = tree.AddPlugin("last.so", "id=0x10000\nmask5=0\n");      // unloaded last
    FinishedRun run = RunUntilStopped(tree);
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(HasLine(PluginRecord(resident).Lines(), "unload "));
    std::vector<std::string> fini = PluginRecord(last).LinesStartingWith("fini ");
    ASSERT_EQ(fini.size(), 1u);
    std::string peers = "," + Field(fini[0], "peers") + ",";
    EXPECT_NE(peers.find(",resident.so,"), std::string::npos) << peers;
    EXPECT_EQ(peers.find(",first.so,"), std::string::npos) << peers;
}

// Two plugins keep every queued log line and never release one: at the
// very end each buffer is named once per holder, by ascending address and,
// for one address, in the order the holders took it.
TEST(PluginLifecycle, BuffersNeverGivenBackAreReported)
{
    InstallTree tree;
    const char* keeper = "write=1\nwrite_keep=1\nmask6=0xffffffff\n";
    tree.AddPlugin("k1.so", std::string("id=0x10000\n") + keeper + "on_open=log level=25 text=kept\n");
    tree.AddPlugin("k2.so", std::string("id=0x20000\n") + keeper);
    // The core reports these buffers but does not free them: a leak checker
    // would rightly complain about exactly what this test sets up.
    CoreOptions options;
    options.env = {"ASAN_OPTIONS=detect_leaks=0"};
    FinishedRun run = RunUntilStopped(tree, options);
    EXPECT_EQ(run.status, 0) << run.plain;
    std::vector<std::pair<uintptr_t, std::string>> leaks;
    std::smatch match;
    for (const std::string& line : ConsoleLines(run.plain)) {
        if (std::regex_search(line, match, std::regex("address 0x([0-9a-f]+) leaked by plugin ([0-9A-F]{8})$")))
            leaks.emplace_back(std::stoull(match[1], nullptr, 16), match[2]);
    }
    ASSERT_GE(leaks.size(), 2u) << run.plain;
    ASSERT_EQ(leaks.size() % 2, 0u);
    for (size_t i = 0; i < leaks.size(); i += 2) {
        EXPECT_EQ(leaks[i].first, leaks[i + 1].first);
        EXPECT_EQ(leaks[i].second, "00010000");
        EXPECT_EQ(leaks[i + 1].second, "00020000");
        if (i > 0) {
            EXPECT_LT(leaks[i - 1].first, leaks[i].first);
        }
    }
    EXPECT_LT(run.plain.find("stopping core version"), run.plain.find("leaked by plugin"));
    EXPECT_EQ(ColourOf(run.raw, "leaked by plugin 00020000"), kDebugColour);
}

TEST(PluginLifecycle, NoPluginDirectoriesStartAndStopCleanly)
{
    InstallTree tree;
    fs::remove_all(tree.pluginsDir);
    fs::remove_all(tree.protectedDir);
    FinishedRun run = RunUntilStopped(tree);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.plain.find("Core: "), std::string::npos) << run.plain;
    EXPECT_NE(run.plain.find("stopping core version"), std::string::npos);
}

}  // namespace
}  // namespace dvrtest
