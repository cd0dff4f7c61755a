// The crash ledger and the quarantine it drives, through the real core in an
// install tree, restarted by the test as a parent restarts it: a plugin
// that crashes the core at every start stays out from the fourth start on,
// while the other plugins load and run.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <iterator>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_process.h"
#include "example_support.h"
#include "plugin_run.h"

namespace dvrtest {
namespace {

constexpr char kLedger[] = "crash-ledger";
constexpr int kSegv = 128 + SIGSEGV;
const std::string kQuarantined =
    "Core: Failed to load plugin 'crasher.so': it crashed the core at each of its last 3 starts (SIGSEGV in its "
    "Open); replace the file or remove the ledger to load it again";

// The ledger's lines whose first field is `kind`.
std::vector<std::vector<std::string>> LedgerLines(const InstallTree& tree, const std::string& kind)
{
    std::vector<std::vector<std::string>> found;
    std::istringstream lines(tree.ReadWorkFile(kLedger));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '\t');)
            fields.push_back(field);
        if (!fields.empty() && fields[0] == kind)
            found.push_back(fields);
    }
    return found;
}

// The modification time as the ledger writes it: seconds and nanoseconds.
std::string MtimeField(const struct stat& file)
{
    char text[40];
    std::snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(file.st_mtim.tv_sec), file.st_mtim.tv_nsec);
    return text;
}

CommandResult Inspect(const InstallTree& tree, const std::string& plugin)
{
    return RunCommand(std::string(DVR_PLUGIN_INSPECT) + " --ledger " + tree.workDir + "/" + kLedger + " " + plugin);
}

class CrashLedger : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifdef DVR_SANITIZED_BUILD
        GTEST_SKIP() << "the sanitizer reports faults itself; this build writes no crash lines";
#endif
        steady_ = tree_.AddPlugin("steady.so", "id=0x10000\n");
    }

    // One start that ends by the plugin's crash (or another signal).
    std::string RunUntilItEnds(int expectedStatus)
    {
        CoreProcess core(tree_);
        EXPECT_EQ(core.WaitExit(), expectedStatus) << core.PlainOutput();
        return core.PlainOutput();
    }
    // One start that comes up and stops cleanly; its plain console.
    std::string RunAndStop() { return RunAndStopRaw().plain; }
    FinishedRun RunAndStopRaw()
    {
        FinishedRun run = RunUntilStopped(tree_);
        EXPECT_EQ(run.status, 0) << run.plain;
        return run;
    }
    std::string AddCrasher(const std::string& config = "on_open=crash\n")
    {
        return tree_.AddPlugin("crasher.so", "id=0x20000\n" + config);
    }
    // The crasher's file replaced by a new copy (a new inode), as an
    // operator installs a fixed version.
    void ReplaceCrasher(const std::string& config)
    {
        std::filesystem::remove(tree_.pluginsDir + "/crasher.so");
        AddCrasher(config);
    }

    InstallTree tree_;
    std::string steady_;
};

TEST_F(CrashLedger, APluginCrashingInOpenIsQuarantinedAtTheFourthStartWhileTheOthersRun)
{
    const std::string crasher = AddCrasher();
    for (int start = 1; start <= 3; ++start) {
        const std::string console = RunUntilItEnds(kSegv);
        EXPECT_EQ(console.find("it crashed the core"), std::string::npos) << "start " << start << "\n" << console;
        if (start == 2) {
            const CommandResult inspected = Inspect(tree_, crasher);
            EXPECT_EQ(inspected.status, 0) << inspected.output;
            EXPECT_NE(inspected.output.find("\n  quarantine      no: 2 of the last 3 starts crashed by it"),
                      std::string::npos)
                << inspected.output;
        }
    }
    const CommandResult inspected = Inspect(tree_, crasher);
    EXPECT_EQ(inspected.status, 1) << inspected.output;
    EXPECT_EQ(inspected.output.find("Load            called"), std::string::npos) << "not opened";
    for (const std::string& expected :
         {std::string(" s after the start: SIGSEGV in its Open on the main thread (this file)\n"),
          std::string("\n  quarantine      the next start would not load it\n"), "rejected: " + kQuarantined + "\n"})
        EXPECT_NE(inspected.output.find(expected), std::string::npos) << expected << "\n" << inspected.output;
    const auto crashes = LedgerLines(tree_, "crash");
    ASSERT_EQ(crashes.size(), 3u) << tree_.ReadWorkFile(kLedger);
    struct stat file;
    ASSERT_EQ(stat(crasher.c_str(), &file), 0);
    for (const auto& crash : crashes) {
        ASSERT_EQ(crash.size(), 11u);
        EXPECT_EQ(crash[3], "SIGSEGV");
        EXPECT_EQ(crash[4], "crasher.so");
        EXPECT_EQ(crash[5], "Open");
        EXPECT_EQ(crash[6], "the main thread");
        EXPECT_EQ(crash[8], std::to_string(file.st_ino));
        EXPECT_EQ(crash[9], std::to_string(file.st_size));
        EXPECT_EQ(crash[10], MtimeField(file));
    }
    struct stat ledger;
    ASSERT_EQ(stat((tree_.workDir + "/" + kLedger).c_str(), &ledger), 0);
    EXPECT_EQ(ledger.st_mode & 0777, 0600u);

    // The fourth start and every one after it while the file is unchanged.
    for (int start = 4; start <= 5; ++start) {
        const PluginRecord steady(steady_);
        const size_t opensBefore = steady.LinesStartingWith("open ").size();
        const FinishedRun run = RunAndStopRaw();
        EXPECT_NE(run.plain.find(kQuarantined), std::string::npos) << run.plain;
        EXPECT_EQ(ColourOf(run.raw, kQuarantined), 31) << "critical";
        EXPECT_EQ(steady.LinesStartingWith("open ").size(), opensBefore + 1u) << "the other plugin runs";
        const std::string plugins = tree_.ReadWorkFile("plugins.xml");
        EXPECT_NE(plugins.find("Name=\"crasher.so\" Version=\"it crashed the core at each of its last 3 starts"),
                  std::string::npos)
            << plugins;
    }
    EXPECT_EQ(PluginRecord(crasher).LinesStartingWith("load ").size(), 4u) << "never loaded again (one Load is the inspector's)";

    // Without the ledger it is loaded again (and crashes again).
    std::filesystem::remove(tree_.workDir + "/" + kLedger);
    RunUntilItEnds(kSegv);
    EXPECT_EQ(PluginRecord(crasher).LinesStartingWith("load ").size(), 5u);
}

TEST_F(CrashLedger, ReplacingTheFileLiftsTheQuarantine)
{
    AddCrasher();
    for (int start = 1; start <= 3; ++start)
        RunUntilItEnds(kSegv);
    ASSERT_NE(RunAndStop().find(kQuarantined), std::string::npos);

    ReplaceCrasher("");
    const std::string console = RunAndStop();
    EXPECT_EQ(console.find("it crashed the core"), std::string::npos) << console;
    EXPECT_TRUE(PluginRecord(tree_.pluginsDir + "/crasher.so").WaitForLine("open ")) << "the new file runs";
}

TEST_F(CrashLedger, AStableRunBetweenCrashesStartsTheCountAfresh)
{
    const std::string crasher = AddCrasher();
    RunUntilItEnds(kSegv);
    RunUntilItEnds(kSegv);
    // The same file runs once without crashing (its configuration is not
    // the library) and stops cleanly.
    std::ofstream(crasher + ".conf") << "id=0x20000\n";
    RunAndStop();
    std::ofstream(crasher + ".conf") << "id=0x20000\non_open=crash\n";
    RunUntilItEnds(kSegv);
    RunUntilItEnds(kSegv);

    const std::string console = RunUntilItEnds(kSegv);
    EXPECT_EQ(console.find("it crashed the core"), std::string::npos) << console;
    EXPECT_EQ(LedgerLines(tree_, "stable").size(), 1u) << tree_.ReadWorkFile(kLedger);
    EXPECT_EQ(PluginRecord(crasher).LinesStartingWith("load ").size(), 6u);
}

// The stable window is product.xml's, here 1 s: the plugin crashes only
// once the run was marked stable, so it never counts.
TEST_F(CrashLedger, APluginCrashingOnlyAfterTheStableWindowIsNeverQuarantined)
{
    tree_.WriteWorkFile("product.xml", "<Zolt><CrashLedger StableSeconds=\"1\" /></Zolt>");
    const std::string crasher = AddCrasher("worker=1\n");
    for (int start = 1; start <= 4; ++start) {
        std::filesystem::remove(InstallTree::CommandPath(crasher));
        CoreProcess core(tree_);
        ASSERT_TRUE(WaitForStart(core));
        ASSERT_TRUE(WaitUntil([&] { return LedgerLines(tree_, "stable").size() == static_cast<size_t>(start); },
                              15s))
            << tree_.ReadWorkFile(kLedger);
        SendPluginCommand(crasher, "crash");
        ASSERT_EQ(core.WaitExit(), kSegv) << core.PlainOutput();
    }
    std::filesystem::remove(InstallTree::CommandPath(crasher));
    const std::string console = RunAndStop();
    EXPECT_EQ(console.find("it crashed the core"), std::string::npos) << console;
    EXPECT_EQ(LedgerLines(tree_, "crash").size(), 4u) << tree_.ReadWorkFile(kLedger);
    EXPECT_EQ(PluginRecord(crasher).LinesStartingWith("load ").size(), 5u);
}

TEST_F(CrashLedger, ACrashOfTheCoreItselfQuarantinesNothing)
{
    // Without IOCTL no plugin is called once the start is done (the
    // configuration document goes out by IOCTL), so every thread that may
    // take the signal is in the core's own code.
    const std::string crasher = tree_.AddPlugin("crasher.so", "id=0x20000\n", "test_plugin_noioctl");
    tree_.AddPlugin("steady.so", "id=0x10000\n", "test_plugin_noioctl");
    for (int start = 1; start <= 3; ++start) {
        CoreProcess core(tree_);
        ASSERT_TRUE(WaitForStart(core));
        core.Signal(SIGSEGV);  // taken by a core thread outside any plugin call
        ASSERT_EQ(core.WaitExit(), kSegv) << core.PlainOutput();
        EXPECT_TRUE(core.WaitForOutput("in the core itself")) << core.PlainOutput();
    }
    const auto crashes = LedgerLines(tree_, "crash");
    ASSERT_EQ(crashes.size(), 3u) << tree_.ReadWorkFile(kLedger);
    for (const auto& crash : crashes) {
        EXPECT_EQ(crash[4], "-");
        EXPECT_EQ(crash[7], "-");
    }
    const std::string console = RunAndStop();
    EXPECT_EQ(console.find("it crashed the core"), std::string::npos) << console;
    EXPECT_EQ(PluginRecord(crasher).LinesStartingWith("open ").size(), 4u);
}

// Corrupt or not, a ledger the core cannot read is kept for the operator
// and quarantines nothing, even where its readable lines would.
TEST(CrashLedgerFile, ACorruptLedgerIsKeptAsideAndQuarantinesNothing)
{
    InstallTree tree;
    const std::string crasher = tree.AddPlugin("crasher.so", "id=0x20000\n");
    struct stat file;
    ASSERT_EQ(stat(crasher.c_str(), &file), 0);
    std::string crashRuns;
    for (int run = 0; run < 3; ++run)
        crashRuns += "start\t1\t0\t-\t-\t-\t-\t-\t-\t-\t-\ncrash\t2\t1\tSIGSEGV\tcrasher.so\tOpen\tthe main thread\t" +
                     std::to_string(file.st_dev) + "\t" + std::to_string(file.st_ino) + "\t" +
                     std::to_string(file.st_size) + "\t" + MtimeField(file) + "\n";
    const std::string corrupt = crashRuns + "crash\tgarbage\n";
    tree.WriteWorkFile(kLedger, corrupt);

    const FinishedRun run = RunUntilStopped(tree);
    ASSERT_EQ(run.status, 0) << run.plain;
    EXPECT_NE(run.plain.find("crash-ledger could not be read (line 7 is no ledger line), kept as "
                             "crash-ledger.unreadable; no plugin is quarantined"),
              std::string::npos)
        << run.plain;
    EXPECT_EQ(run.plain.find("it crashed the core"), std::string::npos) << run.plain;
    EXPECT_EQ(tree.ReadWorkFile("crash-ledger.unreadable"), corrupt);
    EXPECT_EQ(tree.ReadWorkFile(kLedger).rfind("start\t", 0), 0u) << "a fresh ledger";

    // Without the corrupt line the same runs do quarantine it: the test's
    // lines are what the core writes.
    tree.WriteWorkFile(kLedger, crashRuns);
    const FinishedRun next = RunUntilStopped(tree);
    EXPECT_NE(next.plain.find("Core: Failed to load plugin 'crasher.so': it crashed the core"), std::string::npos)
        << next.plain;
    // A second unreadable ledger never replaces the first one kept.
    tree.WriteWorkFile(kLedger, "nonsense\n");
    RunUntilStopped(tree);
    EXPECT_EQ(tree.ReadWorkFile("crash-ledger.unreadable"), corrupt);
    EXPECT_EQ(tree.ReadWorkFile("crash-ledger.unreadable.1"), "nonsense\n");
}

// Whoever may put a link in the working directory must not make the core
// append to a file of their choice: the link is kept aside, not followed.
TEST(CrashLedgerFile, ALedgerThatIsALinkIsNeverFollowed)
{
    InstallTree tree;
    tree.AddPlugin("steady.so", "id=0x10000\n");
    const std::string victim = tree.root + "/victim";
    std::ofstream(victim) << "precious\n";
    std::filesystem::create_symlink(victim, tree.workDir + "/" + kLedger);

    const FinishedRun run = RunUntilStopped(tree);
    ASSERT_EQ(run.status, 0) << run.plain;
    std::ifstream kept(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "precious\n");
    EXPECT_TRUE(std::filesystem::is_symlink(tree.workDir + "/crash-ledger.unreadable")) << run.plain;
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(tree.workDir + "/" + kLedger)));
}

TEST(CrashLedgerFile, ALongLedgerIsShortenedToItsLastRunsAtStart)
{
    InstallTree tree;
    tree.AddPlugin("steady.so", "id=0x10000\n");
    std::string runs;
    for (int run = 0; run < 800; ++run)
        runs += "start\t" + std::to_string(run) + "\t0\t-\t-\t-\t-\t-\t-\t-\t-\nstable\t" + std::to_string(run) +
                "\t60\t-\t-\t-\t-\t-\t-\t-\t-\n";
    tree.WriteWorkFile(kLedger, runs);
    chmod((tree.workDir + "/" + kLedger).c_str(), 0644);

    const FinishedRun run = RunUntilStopped(tree);
    ASSERT_EQ(run.status, 0) << run.plain;
    const std::string ledger = tree.ReadWorkFile(kLedger);
    const size_t lines = static_cast<size_t>(std::count(ledger.begin(), ledger.end(), '\n'));
    EXPECT_GE(lines, 100u);
    EXPECT_LE(lines, 400u);
    EXPECT_EQ(ledger.rfind("start\t", 0), 0u) << "whole runs";
    const std::string lastRun = "start\t799\t0\t-\t-\t-\t-\t-\t-\t-\t-\nstable\t799\t60\t-\t-\t-\t-\t-\t-\t-\t-\nstart\t";
    EXPECT_NE(ledger.find(lastRun), std::string::npos) << "the newest runs, then this start's";
    struct stat status;
    ASSERT_EQ(stat((tree.workDir + "/" + kLedger).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_FALSE(tree.WorkFileExists("crash-ledger.pending"));
}

}  // namespace
}  // namespace dvrtest
