// Malformed configuration files met by the real core at start, one row per
// kind of damage: the core starts, says what it could not read, runs with
// the defaults for what it lost, and never destroys the operator's file:
// a core.xml it cannot read is kept as core.xml.unreadable before the
// start writes a fresh one.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "plugin_run.h"

namespace dvrtest {
namespace {

const char kKept[] = "core.xml.unreadable";

std::string QueriedLevel(const std::string& plugin)
{
    const std::vector<std::string> lines = PluginRecord(plugin).LinesStartingWith("result label=query");
    return lines.size() == 1 ? Field(lines[0], "value") : "?";
}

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

TEST(BadInputFiles, UnreadableCoreXmlIsKeptAsideAndTheDefaultsApply)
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
TEST(BadInputFiles, EveryUnreadableCoreXmlIsKeptUnderAFreeName)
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
TEST(BadInputFiles, DanglingCoreXmlLinkCountsAsMissing)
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
TEST(BadInputFiles, OddButReadableCoreXmlStillSetsItsLevels)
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
TEST(BadInputFiles, UnreadableProductXmlLeavesTheBuiltInNames)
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
        EXPECT_NE(run.plain.find("successfully started core version 1.0.0.0"), std::string::npos) << run.plain;
        EXPECT_NE(run.plain.find("product.xml could not be read"), std::string::npos) << run.plain;
        EXPECT_NE(tree.ReadWorkFile("core.xml").find("Version=\"1.0.0.0\""), std::string::npos);
    }
}

}  // namespace
}  // namespace dvrtest
