// The soak's fault mode: the real core, restarted by its parent whenever it
// ends, under the steady mixed load of the soak, while plugins crash it at
// chosen points (in Open at every start, in Write, in a broadcast handler
// thread, on a thread of their own) and the parent kills it at random
// moments, some in the middle of a save of core.xml. After every ending the
// checks hold: the crash is named on the console and in the crash ledger,
// the start-up crasher is quarantined from the fourth start on and every
// other plugin loads at every start, core.xml loads with the last levels
// (a kill during a save may leave the levels before it), a run that came to
// rest delivered everything it accepted exactly once, and nothing grows
// from one start to the next.
//
// tools/run-soak.sh --faults runs it; DVR_SOAK_SECONDS sets the length
// (default 120), DVR_SOAK_SEED the random choices (default: the time).
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_process.h"
#include "event_support.h"
#include "soak_figures.h"
#include "soak_load.h"
#include "stress_support.h"

namespace dvrtest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCrashStatus = 128 + SIGSEGV;
constexpr int kKillStatus = 128 + SIGKILL;
constexpr int kStableSeconds = 2;  // product.xml's window, so that runs of seconds become stable
constexpr int kStartCrashes = 3;

// The parent picks one of the first kEndings at random for each run; the
// first starts end by the start-up crasher's crash in Open.
enum class Ending { kStop, kKill, kKillDuringSave, kWriteCrash, kHandlerCrash, kThreadCrash, kOpenCrash };
const char* const kEndingNames[] = {"clean stop", "kill", "kill during a save", "crash in Write",
                                    "crash in a handler thread", "crash on a plugin's own thread"};
constexpr int kEndings = 6;

// What the console and the ledger say of a crash ending: the plugin and
// where, as the report and the ledger name them.
// `trigger`: the command that makes it happen, run by the load plugin or,
// `onOwnThread`, by the crashing plugin's own command thread.
struct CrashSign {
    const char* plugin;
    const char* console;  // in the crash line
    const char* entry;    // the ledger's entry field
    const char* trigger;
    bool onOwnThread;
};
CrashSign SignOf(Ending ending)
{
    switch (ending) {
    case Ending::kWriteCrash:
        return {"writer.so", "in plugin writer.so, in its Write,", "Write",
                "event flags=0x8 type=0x20 len=4 fill=w label=wc", false};
    case Ending::kHandlerCrash:
        return {"handler.so", "in plugin handler.so, in its Read,", "Read",
                "broadcast flags=0x4 type=0x40 tag=5 len=4 fill=h label=hc", false};
    case Ending::kThreadCrash:
        return {"threads.so", "in plugin threads.so, outside its entry points,", "-", "thread then=crash", true};
    default: return {"startup.so", "in plugin startup.so, in its Open,", "Open", "", false};
    }
}

std::vector<std::vector<std::string>> LedgerRuns(const InstallTree& tree)
{
    std::vector<std::vector<std::string>> runs;
    std::istringstream lines(tree.ReadWorkFile("crash-ledger"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("start\t", 0) == 0 || runs.empty())
            runs.emplace_back();
        runs.back().push_back(line);
    }
    return runs;
}

// The crash lines of the newest run in the ledger.
std::vector<std::string> NewestRunCrashes(const InstallTree& tree)
{
    const auto runs = LedgerRuns(tree);
    std::vector<std::string> crashes;
    if (!runs.empty())
        for (const std::string& line : runs.back())
            if (line.rfind("crash\t", 0) == 0)
                crashes.push_back(line);
    return crashes;
}

bool NewestRunIsStable(const InstallTree& tree)
{
    const auto runs = LedgerRuns(tree);
    return !runs.empty() && std::any_of(runs.back().begin(), runs.back().end(),
                                        [](const std::string& line) { return line.rfind("stable\t", 0) == 0; });
}

size_t WorkFiles(const InstallTree& tree)
{
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(tree.workDir),
                                             std::filesystem::directory_iterator()));
}

class FaultSoak {
public:
    FaultSoak()
    {
        tree_.WriteWorkFile("product.xml", "<Zolt><CrashLedger StableSeconds=\"" + std::to_string(kStableSeconds) +
                                               "\" /></Zolt>");
        startup_ = tree_.AddPlugin("startup.so", "id=0x40000\non_open=crash\n");
        others_ = {load_, answer_, sink_,
                   tree_.AddPlugin("writer.so", "id=0x50000\nwrite=1\nmask3=0x20\non_write=crash\n"),
                   tree_.AddPlugin("handler.so", "id=0x60000\nread=1\nmask2=0x40\non_broadcast=crash\n"),
                   threads_};
        const char* seedText = std::getenv("DVR_SOAK_SEED");
        seed_ = seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10))
                         : static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count());
        random_.seed(seed_);
        std::printf("soak faults: seed %u\n", seed_);
    }

    void Run(double seconds)
    {
        const auto start = Clock::now();
        while (starts_ <= kStartCrashes ||
               std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
            OneStart();
            if (::testing::Test::HasFatalFailure() || failures_ > 20)
                return;
        }
    }

    void Report() const
    {
        std::printf("soak faults: %d starts, %d quarantines, %d core.xml checks, %d events delivered\n", starts_,
                    quarantines_, documentsChecked_, delivered_);
        for (int i = 0; i < kEndings; ++i)
            std::printf("soak faults: %s %d\n", kEndingNames[i], endings_[i]);
        std::printf("soak faults: crashes in Open %d\n", startCrashes_);
    }

    void CheckAcrossStarts() const
    {
        EXPECT_GT(starts_, kStartCrashes);
        EXPECT_EQ(PluginRecord(startup_).LinesStartingWith("load ").size(), static_cast<size_t>(kStartCrashes))
            << "loaded at the first starts only";
        EXPECT_EQ(quarantines_, starts_ - kStartCrashes);
        // Samples at rest, once per start: the threads and descriptors of a
        // fresh core are the same every time; its size may not creep up.
        if (samples_.size() >= 6) {
            const size_t third = samples_.size() / 3;
            long firstRss = 0, lastRss = 0;
            for (size_t i = 0; i < third; ++i) {
                firstRss = std::max(firstRss, samples_[i].rssKiB);
                lastRss = std::max(lastRss, samples_[samples_.size() - 1 - i].rssKiB);
            }
            EXPECT_LE(lastRss, firstRss + firstRss / 5 + 4096) << "resident KiB, first third against last third";
        }
        for (const Sample& sample : samples_) {
            EXPECT_LE(sample.threads, samples_.front().threads + 2);
            EXPECT_LE(sample.descriptors, samples_.front().descriptors + 2);
        }
        // One run per start in the ledger, until the start shortens it (past
        // 1000 lines, a run taking at most 4): then it stays short.
        const auto runs = LedgerRuns(tree_);
        size_t lines = 0;
        for (const auto& run : runs)
            lines += run.size();
        if (starts_ * 4 <= 1000) {
            EXPECT_EQ(runs.size(), static_cast<size_t>(starts_));
        }
        EXPECT_LE(runs.size(), static_cast<size_t>(starts_));
        EXPECT_LE(lines, 1000u + 4u);
    }

private:
    // The records start afresh at every start, so each run is checked alone.
    void ForgetRecords() const
    {
        for (const std::string& plugin : others_) {
            std::filesystem::remove(InstallTree::RecordPath(plugin));
            std::filesystem::remove(InstallTree::CommandPath(plugin));
        }
    }

    void OneStart()
    {
        ForgetRecords();
        ++starts_;
        CoreOptions options;
        options.withParent = true;
        CoreProcess core(tree_, options);
        if (starts_ <= kStartCrashes) {
            ASSERT_EQ(core.WaitExit(60s), kCrashStatus) << core.PlainOutput();
            ++startCrashes_;
            ExpectCrashNamed(core, Ending::kOpenCrash);
            for (const std::string& plugin : others_)
                EXPECT_EQ(PluginRecord(plugin).LinesStartingWith("load ").size(), 1u) << plugin;
            return;
        }
        ASSERT_TRUE(WaitForStart(core, 60s));
        quarantines_ += core.CountOutput("Core: Failed to load plugin 'startup.so': it crashed the core at each of "
                                         "its last 3 starts (SIGSEGV in its Open); replace the file or remove the "
                                         "ledger to load it again");
        for (const std::string& plugin : others_)
            EXPECT_EQ(PluginRecord(plugin).LinesStartingWith("open ").size(), 1u) << plugin << " at start " << starts_;
        ASSERT_TRUE(PluginRecord(answer_).WaitForLine("reader tid="));
        const Ending ending = static_cast<Ending>(std::uniform_int_distribution<int>(0, kEndings - 1)(random_));
        ++endings_[static_cast<int>(ending)];
        RunLoad(core, ending);
        End(core, ending);
    }

    // A few seconds of the soak's ticks, a configuration document among
    // them; then (unless the run is to be killed in the middle of it) the
    // load comes to rest, and is checked.
    void RunLoad(CoreProcess& core, Ending ending)
    {
        parentPackets_ = badParentPackets_ = relaysSent_ = 0;
        int ticks = 0;
        const int tickCount = std::uniform_int_distribution<int>(4, 16)(random_);
        for (; ticks < tickCount && core.Running(); ++ticks) {
            std::string command = TickCommand();
            if (ticks == tickCount / 2)
                command += ";" + DocumentCommand(documents_++);
            SendPluginCommand(load_, command);
            for (int i = 0; i < kRelaysPerTick; ++i)
                relaysSent_ += core.SendPacket(kRelayKind, "relay" + std::to_string(relaysSent_), kSinkTarget);
            DrainParent(core, kTick, parentPackets_, badParentPackets_);
        }
        if (ending == Ending::kKill)
            return;
        const PluginRecord loadRecord(load_);
        ASSERT_TRUE(WaitUntil(
            [&] { return static_cast<int>(loadRecord.LinesStartingWith("result label=st ").size()) >= ticks; }, 120s));
        std::vector<std::string> undelivered;
        const auto deadline = Clock::now() + 120s;
        do {
            DrainParent(core, 100ms, parentPackets_, badParentPackets_);
            undelivered = UndeliveredCounts(loadRecord, PluginRecord(answer_), PluginRecord(sink_), parentPackets_,
                                            relaysSent_);
        } while (!undelivered.empty() && Clock::now() < deadline);
        EXPECT_TRUE(undelivered.empty()) << "start " << starts_ << ": " << testing::PrintToString(undelivered);
        failures_ += !undelivered.empty();
        EXPECT_EQ(badParentPackets_, 0);
        ExpectEveryRelayOnce(PluginRecord(sink_), relaysSent_);
        delivered_ += PluginRecord(sink_).Count("text=qqqqqqqq");
        samples_.push_back(TakeSample(core.pid(), 0));
        // The last levels reach core.xml (saved on the core's writer thread)
        // and the run is stable before it is ended.
        ASSERT_TRUE(WaitUntil([&] { return LastLevelsSaved(); }, 60s)) << "start " << starts_;
        ASSERT_TRUE(WaitUntil([&] { return NewestRunIsStable(tree_); }, 60s)) << tree_.ReadWorkFile("crash-ledger");
    }

    bool LastLevelsSaved() const
    {
        std::pair<int, int> levels;
        std::string why;
        return documents_ == 0 || (CoreXmlLevels(tree_, levels, why) && levels == DocumentLevels(documents_ - 1));
    }

    void End(CoreProcess& core, Ending ending)
    {
        switch (ending) {
        case Ending::kStop:
            core.Signal(SIGTERM);
            ExpectEnd(core, 0);
            break;
        case Ending::kKill:
            core.Signal(SIGKILL);
            ExpectEnd(core, kKillStatus);
            break;
        case Ending::kKillDuringSave: {
            SendPluginCommand(load_, DocumentCommand(documents_++));
            std::this_thread::sleep_for(Millis(std::uniform_int_distribution<int>(0, 30)(random_)));
            core.Signal(SIGKILL);
            ExpectEnd(core, kKillStatus);
            break;
        }
        case Ending::kWriteCrash:
        case Ending::kHandlerCrash:
        case Ending::kThreadCrash: {
            const CrashSign sign = SignOf(ending);
            SendPluginCommand(sign.onOwnThread ? threads_ : load_, sign.trigger);
            ExpectEnd(core, kCrashStatus);
            break;
        }
        case Ending::kOpenCrash:
            break;  // the first starts' own ending
        }
        if (ending == Ending::kWriteCrash || ending == Ending::kHandlerCrash || ending == Ending::kThreadCrash)
            ExpectCrashNamed(core, ending);
        else
            EXPECT_TRUE(NewestRunCrashes(tree_).empty()) << tree_.ReadWorkFile("crash-ledger");
        ExpectCoreXml(ending);
        EXPECT_LE(WorkFiles(tree_), 8u) << "start " << starts_;
    }

    void ExpectEnd(CoreProcess& core, int status)
    {
        const int ended = core.WaitExit(120s);
        EXPECT_EQ(ended, status) << "start " << starts_ << "\n" << core.PlainOutput().substr(0, 6000);
        failures_ += ended != status;
    }

    // Named once on the console and once in the ledger, with the plugin's
    // file as it was loaded.
    void ExpectCrashNamed(CoreProcess& core, Ending ending)
    {
        const CrashSign sign = SignOf(ending);
        EXPECT_EQ(core.CountOutput("crash: SIGSEGV"), 1) << core.PlainOutput();
        EXPECT_EQ(core.CountOutput(sign.console), 1) << sign.console << "\n" << core.PlainOutput();
        const std::vector<std::string> crashes = NewestRunCrashes(tree_);
        ASSERT_EQ(crashes.size(), 1u) << tree_.ReadWorkFile("crash-ledger");
        EXPECT_NE(crashes[0].find("\tSIGSEGV\t" + std::string(sign.plugin) + "\t" + sign.entry + "\t"),
                  std::string::npos)
            << crashes[0];
        struct stat file;
        ASSERT_EQ(stat((tree_.pluginsDir + "/" + sign.plugin).c_str(), &file), 0);
        EXPECT_NE(crashes[0].find("\t" + std::to_string(file.st_ino) + "\t" + std::to_string(file.st_size) + "\t"),
                  std::string::npos)
            << crashes[0];
    }

    // core.xml loads after every ending, with the last levels; a kill during
    // a save may leave the levels before it, never a file that cannot load.
    void ExpectCoreXml(Ending ending)
    {
        if (documents_ == 0)
            return;
        std::pair<int, int> levels;
        std::string why;
        ASSERT_TRUE(CoreXmlLevels(tree_, levels, why)) << "start " << starts_ << ": " << why;
        const bool last = levels == DocumentLevels(documents_ - 1);
        const bool before = documents_ >= 2 && levels == DocumentLevels(documents_ - 2);
        if (ending == Ending::kKill || ending == Ending::kKillDuringSave)
            EXPECT_TRUE(last || before) << "start " << starts_ << ": " << levels.first << "," << levels.second;
        else
            EXPECT_TRUE(last) << "start " << starts_ << ": " << levels.first << "," << levels.second;
        ++documentsChecked_;
        // A document the killed core never applied is not the last one any more.
        if (!last)
            --documents_;
    }

    InstallTree tree_;
    std::string load_ = tree_.AddPlugin("load.so", kLoadConfig);
    std::string answer_ = tree_.AddPlugin("answer.so", AnswerConfig());
    std::string sink_ = tree_.AddPlugin("sink.so", SinkConfig());
    std::string threads_ = tree_.AddPlugin("threads.so", "id=0x70000\nworker=1\n");
    std::string startup_;
    std::vector<std::string> others_;
    unsigned seed_ = 0;
    std::mt19937 random_;

    int starts_ = 0, startCrashes_ = 0, quarantines_ = 0, documents_ = 0, documentsChecked_ = 0, delivered_ = 0;
    int failures_ = 0;
    int endings_[kEndings] = {};
    int parentPackets_ = 0, badParentPackets_ = 0, relaysSent_ = 0;
    std::vector<Sample> samples_;
};

TEST(Soak, FaultsUnderARestartingParentAreNamedQuarantinedAndLoseNothing)
{
#ifdef DVR_SANITIZED_BUILD
    GTEST_SKIP() << "the sanitizer reports faults itself; this build writes no crash lines";
#endif
    FaultSoak soak;
    soak.Run(SoakSeconds());
    soak.Report();
    soak.CheckAcrossStarts();
}

}  // namespace
}  // namespace dvrtest
