// Finding, ordering, loading and rejecting plugin libraries, seen from
// outside: the real core in an install tree with copies of the test plugin.
#include <filesystem>
#include <fstream>

#include "plugin_run.h"

namespace dvrtest {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

const char kLoaded[] = "Core: Loaded plugin: ";
constexpr int kDebugColour = 35, kWarningColour = 33, kRedColour = 31;

std::string Config(const std::string& id, const std::string& extra = "")
{
    return "id=" + id + "\n" + extra;
}

bool WasOpened(const std::string& plugin) { return PluginRecord(plugin).Count("open ") == 1; }

TEST(PluginLoading, OrderAcrossBothDirectories)
{
    InstallTree tree;
    tree.AddPlugin("b.so", Config("0x10000"));
    tree.AddPlugin("A.so", Config("0x20000"));
    tree.AddPlugin("a.so", Config("0x30000"), "test_plugin", true);
    tree.AddPlugin("xWexlunx.so", Config("0x40000"), "test_plugin", true);
    std::string inPlugins = tree.AddPlugin("same.so", Config("0x50000"));
    std::string inProtected = tree.AddPlugin("same.so", Config("0x70000"), "test_plugin", true);
    // A link to a library is a candidate under the link's name.
    std::string target = tree.AddPlugin("target.so.1", "");  // not ".so": no candidate itself
    fs::create_symlink(target, tree.pluginsDir + "/link.so");
    std::ofstream(tree.pluginsDir + "/link.so.conf") << Config("0x80000");
    // Neither a link to a directory nor a subdirectory's library is one.
    fs::create_directory(tree.root + "/dir");
    fs::create_symlink(tree.root + "/dir", tree.pluginsDir + "/dirlink.so");
    fs::create_directory(tree.pluginsDir + "/sub");
    tree.AddPlugin("X.SO", Config("0x90000"));
    fs::rename(tree.AddPlugin("inner.so", Config("0xA0000")), tree.pluginsDir + "/sub/inner.so");

    FinishedRun run = RunUntilStopped(tree);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(After(run.plain, kLoaded),
              (Names{"xWexlunx.so", "A.so", "b.so", "link.so", "same.so", "a.so", "same.so"}));
    EXPECT_EQ(ColourOf(run.raw, std::string(kLoaded) + "A.so"), kDebugColour);
    EXPECT_TRUE(WasOpened(inPlugins));
    EXPECT_TRUE(WasOpened(inProtected));
    EXPECT_TRUE(WasOpened(tree.pluginsDir + "/link.so"));
}

// Every rejection has its message and level; a rejected plugin is never
// opened or unloaded, and only a library that cannot be opened is listed as
// failed in plugins.xml.
TEST(PluginLoading, RejectionsAreReportedAndNeverUnloaded)
{
    InstallTree tree;
    std::string returns = tree.AddPlugin("returns.so", Config("0x10000", "load_return=2\n"));
    std::string error = tree.AddPlugin("error.so", Config("0x20000", "load_error=5\n"));
    std::string first = tree.AddPlugin("dup1.so", Config("0x30000"));
    std::string second = tree.AddPlugin("dup2.so", Config("0x30000"));
    std::string corelike = tree.AddPlugin("corelike.so", Config("0x80000000"));
    std::string big = tree.AddPlugin("big.so", Config("0x1000000"));
    std::string edge = tree.AddPlugin("edge.so", Config("0xFF0000"));
    std::string noload = tree.AddPlugin("noload.so", "", "test_plugin_noload");
    std::ofstream(tree.pluginsDir + "/text.so") << "not a library\n";

    FinishedRun run = RunUntilStopped(tree);
    EXPECT_EQ(run.status, 0);

    const std::pair<std::string, int> messages[] = {
        {"plugin returns.so load returned 2 error 0", kRedColour},
        {"plugin error.so load returned 0 error 5", kRedColour},
        {"plugin dup2.so ID 0x00030000 already loaded", kWarningColour},
        {"plugin corelike.so ID 0x80000000 already loaded", kWarningColour},
        {"plugin big.so ID 0x01000000 exceeds the log level array size, set LogLevelArraySize to 0xfff",
         kRedColour},
        {"Core: Failed to load plugin: noload.so (missing symbol)", kRedColour},
    };
    for (const auto& [message, colour] : messages)
        EXPECT_EQ(ColourOf(run.raw, message), colour) << message;

    Names failed = After(run.plain, "Core: Failed to load plugin 'text.so': ");
    ASSERT_EQ(failed.size(), 1u) << run.plain;
    EXPECT_NE(failed[0].find("text.so"), std::string::npos) << failed[0];  // the loader's own text
    EXPECT_EQ(After(run.plain, std::string(kLoaded) + "text.so").size(), 0u);
    EXPECT_EQ(After(run.plain, std::string(kLoaded) + "noload.so").size(), 1u);

    for (const std::string& rejected : {returns, error, second, corelike, big}) {
        std::vector<std::string> lines = PluginRecord(rejected).Lines();
        EXPECT_TRUE(HasLine(lines, "load ")) << rejected;
        EXPECT_FALSE(HasLine(lines, "open ")) << rejected;
        EXPECT_FALSE(HasLine(lines, "unload ")) << rejected;
    }
    EXPECT_TRUE(PluginRecord(noload).Lines().empty());
    EXPECT_TRUE(WasOpened(first));
    EXPECT_TRUE(WasOpened(edge));  // source index 255 is accepted

    std::string document = tree.ReadWorkFile("plugins.xml");
    EXPECT_NE(document.find("Filename=\"text.so\""), std::string::npos) << document;
    for (const char* name : {"returns.so", "error.so", "dup2.so", "corelike.so", "big.so", "noload.so"})
        EXPECT_EQ(document.find(std::string("Filename=\"") + name + "\""), std::string::npos) << name;
}

// The level each plugin finds in force for its own source after Load.
TEST(PluginLoading, DefaultLevelsAndConfiguredLevels)
{
    InstallTree tree;
    tree.WriteWorkFile("core.xml",
                       "<Zolt><Modules><Module>"
                       "<Plugin ID=\"196608\" LogLevel=\"50\"/>"  // 0x30000
                       "<Plugin ID=\"458752\" LogLevel=\"75\"/>"  // 0x70000
                       "</Module></Modules></Zolt>");
    struct Case {
        const char* id;
        const char* defaultLevel;
        const char* effective;
    };
    const Case cases[] = {
        {"0x20000", "25", "25"},   // default becomes effective
        {"0x30000", "25", "50"},   // core.xml wins
        {"0x40000", "0", "-1"},    // 0 gives no default
        {"0x50000", "101", "-1"},  // out of range
        {"0x60000", "-1", "-1"},
        {"0x70000", "-1", "75"},   // -1 leaves the configured level alone
        {"0xFF0000", "25", "-1"},  // index 255 has no slot
    };
    std::vector<std::string> plugins;
    for (const Case& c : cases) {
        std::string query = std::string("on_open=query src=") + c.id + "\n";
        plugins.push_back(tree.AddPlugin(std::string("p") + c.id + ".so",
                                         Config(c.id, std::string("default_level=") + c.defaultLevel + "\n" + query)));
    }
    FinishedRun run = RunUntilStopped(tree);
    for (size_t i = 0; i < plugins.size(); ++i) {
        std::vector<std::string> results = PluginRecord(plugins[i]).LinesStartingWith("result label=query");
        ASSERT_EQ(results.size(), 1u) << plugins[i];
        EXPECT_EQ(Field(results[0], "value"), cases[i].effective) << cases[i].id;
    }
    // The default is kept apart from the effective level.
    std::string core = tree.ReadWorkFile("core.xml");
    EXPECT_NE(core.find("ID=\"196608\" Filename=\"p0x30000.so\""), std::string::npos) << core;
    size_t row = core.find("Filename=\"p0x30000.so\"");
    ASSERT_NE(row, std::string::npos);
    std::string element = core.substr(row, core.find('>', row) - row);
    EXPECT_NE(element.find("LogLevel=\"50\" LogLevelDefault=\"25\""), std::string::npos) << element;
}

TEST(PluginLoading, HeadOfListIdIsOpenedFirstAndDisplayNameIsLowerStem)
{
    InstallTree tree;
    tree.AddPlugin("a.so", Config("0x10000", "on_open=log level=25 text=opened-a\n"));
    tree.AddPlugin("Zz-Head.so", Config("0x60000", "on_open=log level=25 text=opened-z\n"));
    FinishedRun run = RunUntilStopped(tree);
    Names opened;
    for (const std::string& line : ConsoleLines(run.plain))
        if (line.find("opened-") != std::string::npos)
            opened.push_back(line.substr(9));  // after "HH:MM:SS "
    EXPECT_EQ(opened, (Names{"zz-hea opened-z", "a      opened-a"}));
}

TEST(PluginLoading, WorkerRunsBeforeTheNextLoad)
{
    InstallTree tree;
    std::string first = tree.AddPlugin("a.so", Config("0x10000", "worker=1\n"));
    std::string second = tree.AddPlugin(
        "b.so", Config("0x20000", "on_load=await file=" + InstallTree::RecordPath(first) + " text=worker%20tid\n"));
    FinishedRun run = RunUntilStopped(tree);
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> awaited = PluginRecord(second).LinesStartingWith("result label=await");
    ASSERT_EQ(awaited.size(), 1u);
    EXPECT_EQ(Field(awaited[0], "value"), "1");

    std::vector<std::string> lines = PluginRecord(first).Lines();
    int load = IndexOfLine(lines, "load "), worker = IndexOfLine(lines, "worker ");
    ASSERT_GE(worker, 0);
    EXPECT_NE(Field(lines[worker], "tid"), Field(lines[load], "tid"));
    EXPECT_EQ(Field(lines[worker], "argsize"), "8");
    EXPECT_EQ(Field(lines[worker], "outcode"), "1");
}

// A worker that broadcasts while later plugins are still being loaded walks
// the plugin list as it grows: the core must neither crash nor race there
// (the thread sanitizer build shows a race as a failed exit status).
TEST(PluginLoading, BroadcastsDuringLoadingAreSafe)
{
    InstallTree tree;
    std::string sender = tree.AddPlugin(
        "a.so", Config("0x10000", "worker=1\nworker_actions=events count=3000 src=0 flags=0x40 type=0x2 len=4\n"));
    for (int i = 0; i < 8; ++i) {
        std::string id = "0x" + std::to_string(2 + i) + "0000";
        std::string wait = i == 0 ? "on_load=await file=" + InstallTree::RecordPath(sender) + " text=worker%20tid\n" : "";
        tree.AddPlugin("b" + std::to_string(i) + ".so", Config(id, "read=1\nmask6=0xffffffff\n" + wait));
    }
    FinishedRun run = RunUntilStopped(tree);
    EXPECT_EQ(run.status, 0) << run.plain;
    EXPECT_TRUE(PluginRecord(sender).WaitForLine("result label=events", 1ms));
}

// The core never calls an entry point that a library does not export: a
// plugin with nothing but Load lives through start and stop, asked for a
// worker and a reader it gets neither.
TEST(PluginLoading, MissingEntryPointsAreSkipped)
{
    InstallTree tree;
    std::string bare = tree.AddPlugin("bare.so", Config("0x10000", "worker=1\nread=1\nwrite=1\n"),
                                      "test_plugin_loadonly");
    std::string noRead = tree.AddPlugin("noread.so", Config("0x20000", "read=1\n"), "test_plugin_noread");
    std::string noIoctl = tree.AddPlugin("noioctl.so", Config("0x30000", "worker=1\n"), "test_plugin_noioctl");
    FinishedRun run = RunUntilStopped(tree);
    EXPECT_EQ(run.status, 0);
    std::vector<std::string> lines = PluginRecord(bare).Lines();
    EXPECT_TRUE(HasLine(lines, "load "));
    for (const char* call : {"open ", "close ", "unload ", "worker ", "reader "})
        EXPECT_FALSE(HasLine(lines, call)) << call;
    EXPECT_FALSE(HasLine(PluginRecord(noRead).Lines(), "reader "));
    EXPECT_TRUE(HasLine(PluginRecord(noRead).Lines(), "unload "));
    EXPECT_TRUE(HasLine(PluginRecord(noIoctl).Lines(), "unload "));
}

}  // namespace
}  // namespace dvrtest
