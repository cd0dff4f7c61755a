// product.xml and core.xml read by the real core at start, seen in its
// console, in what its plugins are told and in the core.xml it writes back;
// damaged files at start, and the save of core.xml at run time.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <regex>
#include <string>

#include "event_support.h"
#include "plugin_run.h"

namespace dvrtest {
namespace {

std::string QueriedLevel(const std::string& plugin)
{
    const std::vector<std::string> lines = PluginRecord(plugin).LinesStartingWith("result label=query");
    return lines.size() == 1 ? Field(lines[0], "value") : "?";
}

const char kKept[] = "core.xml.unreadable";

// A core.xml that switches throttling off and sets LogLevel 50 for the
// probe (index 3), with `extraAttributes` on its elements.
std::string LevelFiftyFor3(const std::string& extraAttributes = "", const std::string& moduleName = "")
{
    return "<Zolt><Memory Throttling=\"0\"" + extraAttributes + "/><Modules><Module Name=\"" + moduleName +
           "\"><Plugin ID=\"196608\" LogLevel=\"50\"" + extraAttributes + "/></Module></Modules></Zolt>";
}

std::string NestedElements(int depth)
{
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "<e>";
    for (int i = 0; i < depth; ++i)
        text += "</e>";
    return text;
}

struct UnreadableCase {
    const char* what;
    std::function<void(const InstallTree&)> make;  // puts the bad core.xml in place
    std::string content;                           // what must be kept ("" for a directory or FIFO)
};

std::string LevelDocument(int level)
{
    return "<Zolt%20Delta=\"1\"><Modules><Module><Plugin%20ID=\"196608\"%20LogLevel=\"" + std::to_string(level) +
           "\"/></Module></Modules></Zolt>";
}

CoreOptions SlowFlushOptions()
{
    CoreOptions options;
    options.withParent = true;
    // The shim comes before the sanitizer's runtime in the preload order.
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env = {std::string("LD_PRELOAD=") + DVR_SLOW_FSYNC, "DVR_SLOW_FSYNC_MS=2000",
                   std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"};
    return options;
}

TEST(ConfigurationFiles, ProductAndLevelsTakeEffectAtStart)
{
    InstallTree tree;
    const std::string a = tree.AddPlugin("a.so", "id=0x470000\non_open=query src=0x470000\n");
    const std::string b = tree.AddPlugin("b.so", "id=0x480000\non_open=query src=0x480000\n");
    tree.WriteWorkFile("product.xml", "<Anything><Product Family=\"Fam\" Version=\"7.7.7.7\"/></Anything>");
    tree.WriteWorkFile("core.xml",
                       "<Zolt><Memory Throttling=\"abc\"/><Modules>"
                       "<Module><Plugin ID=\"4653056\" LogLevel=\"50\"/><Plugin ID=\"4718592\" LogLevel=\"101\"/>"
                       "</Module><Module><Plugin ID=\"4653056\" LogLevel=\"75\"/></Module></Modules></Zolt>");

    const FinishedRun run = RunUntilStopped(tree);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.plain.find(kStartedPrefix + std::string("7.7.7.7")), std::string::npos) << run.plain;
    EXPECT_EQ(QueriedLevel(a), "75") << "the later element wins";
    EXPECT_EQ(QueriedLevel(b), "-1") << "a level out of range is ignored";

    const std::string written = tree.ReadWorkFile("core.xml");
    EXPECT_NE(written.find("<Memory ID=\"-2147483648\" Throttling=\"1\" />"), std::string::npos) << written;
    EXPECT_NE(written.find("<Module ID=\"-2147483648\" Name=\"Core\" Version=\"7.7.7.7\">"), std::string::npos);
    EXPECT_EQ(written.find("Product"), std::string::npos) << "the stored file has no Product element";
}

TEST(ConfigurationFiles, DamagedCoreXmlFallsBackToItsBackup)
{
    InstallTree tree;
    const std::string a = tree.AddPlugin("a.so", "id=0x470000\non_open=query src=0x470000\n");
    tree.WriteWorkFile("core.xml", "<Zolt><Memory Throttling=\"0\"/><Modu");
    tree.WriteWorkFile("core.xml.bak", "<Zolt><Memory Throttling=\"0\"/><Modules><Module>"
                                       "<Plugin ID=\"4653056\" LogLevel=\"50\"/></Module></Modules></Zolt>");

    EXPECT_EQ(RunUntilStopped(tree).status, 0);
    EXPECT_EQ(QueriedLevel(a), "50");
    EXPECT_NE(tree.ReadWorkFile("core.xml").find("Throttling=\"0\""), std::string::npos);
    EXPECT_FALSE(tree.WorkFileExists("core.xml.bak"));
}

// ---- malformed files, one row per kind of damage ------------------------
// The core starts, says what it could not read, runs with the defaults for
// what it lost, and never destroys the operator's file: a core.xml it
// cannot read is kept as core.xml.unreadable before the start writes a
// fresh one.

TEST(ConfigurationFiles, UnreadableCoreXmlIsKeptAsideAndTheDefaultsApply)
{
    const std::string binary("\x00\xff\x3c\x5a\x01\x02\xfe\x00<Zolt>", 14);
    const std::string deep = "<Zolt>" + NestedElements(5000) + "</Zolt>";
    const UnreadableCase cases[] = {
        {"empty", nullptr, ""},
        {"binary", nullptr, binary},
        {"unclosed", nullptr, "<Zolt><Memory Throttling=\"0\"/><Modu"},
        {"nested too deeply", nullptr, deep},
        {"a directory",
         [](const InstallTree& tree) {
             ASSERT_EQ(mkdir((tree.workDir + "/core.xml").c_str(), 0700), 0);
             tree.WriteWorkFile("core.xml/inside", LevelFiftyFor3());
         },
         ""},
        {"a FIFO", [](const InstallTree& tree) { ASSERT_EQ(mkfifo((tree.workDir + "/core.xml").c_str(), 0600), 0); },
         ""},
    };
    for (const UnreadableCase& c : cases) {
        SCOPED_TRACE(c.what);
        InstallTree tree;
        const std::string probe = tree.AddPlugin("probe.so", "id=0x30000\non_open=query src=0x30000\n");
        if (c.make)
            ASSERT_NO_FATAL_FAILURE(c.make(tree));
        else
            tree.WriteWorkFile("core.xml", c.content);

        const FinishedRun run = RunUntilStopped(tree);
        EXPECT_EQ(run.status, 0);
        EXPECT_NE(run.plain.find("core.xml could not be read"), std::string::npos) << run.plain;
        EXPECT_EQ(QueriedLevel(probe), "-1");
        EXPECT_NE(tree.ReadWorkFile("core.xml").find("Throttling=\"1\""), std::string::npos);
        ASSERT_TRUE(tree.WorkFileExists(kKept));
        if (!c.make) {
            EXPECT_EQ(tree.ReadWorkFile(kKept), c.content);
        }
        if (std::string(c.what) == "a directory") {
            EXPECT_EQ(tree.ReadWorkFile(std::string(kKept) + "/inside"), LevelFiftyFor3()) << "moved aside whole";
        }
    }
}

// A kept copy is never replaced: each later unreadable core.xml takes the
// next free name, and the warning names it.
TEST(ConfigurationFiles, EveryUnreadableCoreXmlIsKeptUnderAFreeName)
{
    InstallTree tree;
    const std::string names[] = {kKept, std::string(kKept) + ".1", std::string(kKept) + ".2"};
    for (int start = 0; start < 3; ++start) {
        SCOPED_TRACE(start);
        const std::string damaged = "<Zolt><Memory Throttling=\"0\"/><Start" + std::to_string(start);
        tree.WriteWorkFile("core.xml", damaged);
        const FinishedRun run = RunUntilStopped(tree);
        EXPECT_EQ(run.status, 0);
        EXPECT_NE(run.plain.find("kept as " + names[start] + ";"), std::string::npos) << run.plain;
        EXPECT_EQ(tree.ReadWorkFile(names[start]), damaged);
    }
    EXPECT_EQ(tree.ReadWorkFile(kKept), "<Zolt><Memory Throttling=\"0\"/><Start0");
}

// A dangling symbolic link is a missing file: the defaults apply without a
// word, and the link is neither moved nor kept.
TEST(ConfigurationFiles, DanglingCoreXmlLinkCountsAsMissing)
{
    InstallTree tree;
    const std::string link = tree.workDir + "/core.xml";
    ASSERT_EQ(symlink("settings/nowhere.xml", link.c_str()), 0);
    const FinishedRun run = RunUntilStopped(tree);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.plain.find("could not be read"), std::string::npos) << run.plain;
    EXPECT_FALSE(tree.WorkFileExists(kKept));
}

// Files the core can read although they are odd: what they set applies.
TEST(ConfigurationFiles, OddButReadableCoreXmlStillSetsItsLevels)
{
    const struct {
        const char* what;
        std::string content;
    } cases[] = {
        {"a huge attribute value", LevelFiftyFor3(" Pad=\"" + std::string(16 << 20, 'x') + "\"")},
        {"invalid UTF-8", LevelFiftyFor3(" N=\"\xff\xfe\x80\"", "\xc3\x28\xa0\xa1")},
        {"a byte-order mark and control characters", "\xef\xbb\xbf" + LevelFiftyFor3(" C=\"&#x1;&#x7;\"")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        InstallTree tree;
        const std::string probe = tree.AddPlugin("probe.so", "id=0x30000\non_open=query src=0x30000\n");
        tree.WriteWorkFile("core.xml", c.content);

        const FinishedRun run = RunUntilStopped(tree);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(QueriedLevel(probe), "50");
        EXPECT_EQ(run.plain.find("could not be read"), std::string::npos) << run.plain;
        EXPECT_NE(tree.ReadWorkFile("core.xml").find("Throttling=\"0\""), std::string::npos);
        EXPECT_FALSE(tree.WorkFileExists(kKept));
    }
}

// The core never writes product.xml; it only says that it could not use it.
TEST(ConfigurationFiles, UnreadableProductXmlLeavesTheBuiltInNames)
{
    for (const char* what : {"binary", "a directory"}) {
        SCOPED_TRACE(what);
        InstallTree tree;
        if (std::string(what) == "binary")
            tree.WriteWorkFile("product.xml", std::string("\x00\x01<Product Family=\"F\"", 21));
        else
            ASSERT_EQ(mkdir((tree.workDir + "/product.xml").c_str(), 0700), 0);

        const FinishedRun run = RunUntilStopped(tree);
        EXPECT_EQ(run.status, 0);
        EXPECT_NE(run.plain.find(kStartedLine), std::string::npos) << run.plain;
        EXPECT_NE(run.plain.find("product.xml could not be read"), std::string::npos) << run.plain;
        EXPECT_NE(tree.ReadWorkFile("core.xml").find("Version=\"" + kCoreVersion + "\""), std::string::npos);
    }
}

// ---- the save at run time ------------------------------------------------
// A level change saves core.xml on a writer thread of its own: with a flush
// that takes seconds (a disk busy with video, slowed here on demand), the
// I/O thread still relays packets both ways and no false clock jump is
// reported; of several changes the file keeps the last, also when the core
// is stopped during the save.

TEST(BackgroundSave, PacketsFlowDuringASlowSaveAndTheLastLevelIsKept)
{
    InstallTree tree;
    const std::string plugin = tree.AddPlugin("p.so", "id=0x30000\nworker=1\ntext_limit=5000\non_ipc=parent len=4 fill=r\n");
    CoreProcess core(tree, SlowFlushOptions());
    ASSERT_TRUE(WaitForStart(core, 30s));  // the start's own save is slow too
    const PluginRecord record(plugin);

    SendPluginCommand(plugin, "doc xml=" + LevelDocument(50));
    ASSERT_TRUE(WaitUntil([&] { return tree.WorkFileExists("core.xml.pending"); })) << "the save never began";
    ASSERT_TRUE(core.SendPacket(100, "x", 0x300000));
    std::string reply;
    ASSERT_TRUE(core.ReceivePacket(reply));
    EXPECT_EQ(reply, "rrrr");
    EXPECT_TRUE(tree.WorkFileExists("core.xml.pending")) << "the reply waited for the save";

    // Two more changes while the first is flushed: the second waits, and the
    // third takes its place.
    SendPluginCommand(plugin, "doc xml=" + LevelDocument(75) + ";doc xml=" + LevelDocument(100));
    ASSERT_TRUE(WaitUntil([&] { return !LinesWith(record, "ioctl ", "LogLevel=\"100\"").empty(); }));
    core.Signal(SIGTERM);
    EXPECT_EQ(core.WaitExit(), 0) << core.PlainOutput();
    EXPECT_TRUE(std::regex_search(tree.ReadWorkFile("core.xml"), std::regex("ID=\"196608\"[^/]* LogLevel=\"100\"")))
        << tree.ReadWorkFile("core.xml");
    EXPECT_EQ(core.PlainOutput().find("system time changed"), std::string::npos) << core.PlainOutput();
}

}  // namespace
}  // namespace dvrtest
