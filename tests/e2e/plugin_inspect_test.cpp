// The plugin inspector: what it reports of a plugin, its verdict, and that
// its rejection messages are the very lines the core logs for the same
// libraries.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core_process.h"
#include "example_support.h"
#include "plugin_run.h"

namespace dvrtest {
namespace {

CommandResult Inspect(const std::string& paths) { return RunCommand(std::string(DVR_PLUGIN_INSPECT) + " " + paths); }

// The core's message after "rejected: " in the inspector's output.
std::string RejectionMessage(const std::string& output)
{
    const std::string marker = "rejected: ";
    size_t at = output.find(marker);
    if (at == std::string::npos)
        return "";
    at += marker.size();
    return output.substr(at, output.find('\n', at) - at);
}

TEST(PluginInspect, ReportsWhatAnAcceptedPluginAskedFor)
{
    InstallTree tree;
    std::string plugin = tree.AddPlugin("recorder.so",
                                        "id=0x470000\nmask6=0x2000002\nmask2=0x10\nwrite=1\nread=1\nworker=1\n"
                                        "default_level=50\non_load=log level=25 text=loading\n");
    CommandResult result = Inspect(plugin);
    EXPECT_EQ(result.status, 0) << result.output;
    for (const char* expected : {
             "entry points    Load Unload Open Close Read Write Seek IOCTL\n",
             "log 25 (info) from 0x00470000: loading\n",
             "ID              0x00470000, source index 0x047 (71), shown as \"recorder\"\n",
             "mask 2          0x00000010 (flags bit 0x0004, status)\n",
             "mask 6          0x02000002 (flags bit 0x0040, log): receives log lines through Write\n",
             "mask 2 paths    queued events of type 0x00000010 by Write; broadcasts of type 0x00000010 by Read on a "
             "handler thread\n",
             "mask 6 paths    queued events of type 0x01000002 by Write; broadcasts of type 0x04000002 by Read on a "
             "handler thread\n",
             "flags           worker yes, read yes, write yes\n",
             "default level   50 (warning)\n",
             "core's verdict  accepted\n",
             "hint            mask 2 does not match the memory status document through Write",
             "hint            ID 0x00470000: its library stays loaded",
             "Unload          returned 0, error 0\n",
         })
        EXPECT_NE(result.output.find(expected), std::string::npos) << expected << "\nin\n" << result.output;
    // Load and Unload only: no worker, no Open.
    PluginRecord record(plugin);
    EXPECT_EQ(record.LinesStartingWith("load ").size(), 1u);
    EXPECT_EQ(record.LinesStartingWith("unload ").size(), 1u);
    EXPECT_TRUE(record.LinesStartingWith("worker ").empty());
    EXPECT_TRUE(record.LinesStartingWith("open ").empty());
}

TEST(PluginInspect, HintsAtSettingsThatDoNothing)
{
    InstallTree tree;
    std::string noWrite = tree.AddPlugin("a.so", "id=0x10000\nwrite=1\nmask6=0x1000002\n", "test_plugin_nowrite");
    std::string noIoctl = tree.AddPlugin("b.so", "id=0x20000\nworker=1\n", "test_plugin_noioctl");
    std::string logMask = tree.AddPlugin("c.so", "id=0x30000\nwrite=1\nmask6=0x1000002\n");
    // Bit 31 is never in a broadcast selector: a mask holding it is for queued events alone.
    std::string queuedMask = tree.AddPlugin("d.so", "id=0x40000\nread=1\nmask2=0x80000010\n");
    std::string bothUnserved = tree.AddPlugin("e.so", "id=0x50000\nwrite=1\nmask2=0x10\n", "test_plugin_nowrite");
    CommandResult result =
        Inspect(noWrite + " " + noIoctl + " " + logMask + " " + queuedMask + " " + bothUnserved);
    EXPECT_EQ(result.status, 0) << result.output;
    for (const char* expected : {
             "hint            write-enabled but exports no Write",
             "hint            asks for a worker thread but exports no IOCTL",
             "hint            mask 6 does not match the core's log lines through Write",
             // Bit 24 is never in a queued selector: the mask is for broadcasts alone.
             "mask 6 paths    broadcasts of type 0x02000002 by Read on a handler thread - not served: not "
             "read-enabled\n",
             "mask 2 paths    queued events of type 0x40000010 by Write - not served: not write-enabled\n",
             "mask 2 paths    queued events of type 0x00000010 by Write - not served: exports no Write; broadcasts "
             "of type 0x00000010 by Read on a handler thread - not served: not read-enabled\n",
         })
        EXPECT_NE(result.output.find(expected), std::string::npos) << expected << "\nin\n" << result.output;
}

// The inspector's "hardened" line, or "" when it printed none.
std::string HardenedLine(const std::string& output)
{
    const std::string marker = "  hardened        ";
    const size_t at = output.find(marker);
    return at == std::string::npos ? "" : output.substr(at + marker.size(), output.find('\n', at) - at - marker.size());
}

// The line judges the file before it is opened and leaves the verdict as it
// was: a hardened plugin is said to be so, and a file that is no library,
// or a library cut short, is said to be unknown, never judged on what is
// left nor a crash. The loader reads the program headers and segments
// alone, so a library without its last byte (in the section headers) still
// opens: the verdict is the loader's.
TEST(PluginInspect, SaysWhetherALibraryIsHardenedBesideItsVerdict)
{
    InstallTree tree;
    const std::string plugin = tree.AddPlugin("recorder.so", "id=0x10000\non_load=log text=%1B[2J%C2%9Bcleared\n");
    CommandResult accepted = Inspect(plugin);
    EXPECT_EQ(accepted.status, 0) << accepted.output;
#ifdef DVR_SANITIZED_BUILD
    // These builds leave out the fortified calls: the sanitizers intercept the plain ones.
    const std::string asBuilt = "no: fortifiable calls, none fortified";
#else
    const std::string asBuilt = "yes (full RELRO with BIND_NOW, stack protector, fortified calls)";
#endif
    EXPECT_EQ(HardenedLine(accepted.output), asBuilt) << accepted.output;
    // What the plugin logs is shown as the core's console shows it.
    EXPECT_NE(accepted.output.find(": \\x1B[2J\\xC2\\x9Bcleared\n"), std::string::npos) << accepted.output;
    EXPECT_EQ(accepted.output.find_first_of("\x1B\x9B"), std::string::npos) << accepted.output;

    const std::string library = ReadFile(plugin);
    struct Case {
        std::string name, bytes, line;  // line: how the hardened line starts
        int status;  // -1: whatever the loader makes of it
    };
    const Case cases[] = {
        {"text.so", "not a library", "unknown: not a shared object of this architecture", 1},
        {"header.so", library.substr(0, 64), "unknown: its program headers are cut off or damaged", 1},
        {"lastbyte.so", library.substr(0, library.size() - 1), "unknown: its section headers are cut off", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(tree.pluginsDir + "/" + c.name, c.bytes);
        CommandResult result = Inspect(tree.pluginsDir + "/" + c.name);
        if (c.status != -1) {
            EXPECT_EQ(result.status, c.status) << result.output;
        }
        if (c.status == 1) {
            EXPECT_EQ(RejectionMessage(result.output).rfind("Core: Failed to load plugin '" + c.name + "': ", 0), 0u)
                << result.output;
        }
        const std::string line = HardenedLine(result.output);
        EXPECT_NE(line, "") << result.output;
        EXPECT_EQ(line.rfind(c.line, 0), 0u) << result.output;
    }
}

struct BrokenCase {
    const char* file;
    const char* config;
    const char* variant;
    const char* message;
};

// Each broken library on its own: the inspector's verdict, and no Unload for
// a library the core would reject. Then all of them in one core: it logs
// exactly the inspector's messages.
TEST(PluginInspect, ExplainsRejectionsWithTheCoresOwnMessages)
{
    const BrokenCase cases[] = {
        {"noload.so", "", "test_plugin_noload", "Core: Failed to load plugin: noload.so (missing symbol)"},
        {"failing.so", "id=0x10000\nload_error=5\n", "test_plugin", "plugin failing.so load returned 0 error 5"},
        {"refusing.so", "id=0x20000\nload_return=-3\n", "test_plugin", "plugin refusing.so load returned -3 error 0"},
        {"wide.so", "id=0x1000000\n", "test_plugin",
         "plugin wide.so ID 0x01000000 exceeds the log level array size, set LogLevelArraySize to 0xfff"},
        {"corelike.so", "id=0x80000000\n", "test_plugin", "plugin corelike.so ID 0x80000000 already loaded"},
    };
    InstallTree tree;
    for (const BrokenCase& c : cases) {
        std::string plugin = tree.AddPlugin(c.file, c.config, c.variant);
        CommandResult result = Inspect(plugin);
        EXPECT_EQ(result.status, 1) << result.output;
        EXPECT_EQ(RejectionMessage(result.output), c.message) << result.output;
        EXPECT_TRUE(PluginRecord(plugin).LinesStartingWith("unload ").empty()) << c.file;
    }
    WriteFile(tree.pluginsDir + "/garbage.so", "not a library");
    CommandResult garbage = Inspect(tree.pluginsDir + "/garbage.so");
    EXPECT_EQ(garbage.status, 1);
    const std::string garbageMessage = RejectionMessage(garbage.output);
    EXPECT_EQ(garbageMessage.rfind("Core: Failed to load plugin 'garbage.so': ", 0), 0u) << garbage.output;
    // Who may change a library: refused before it is opened.
    const std::string open = tree.AddPlugin("open.so", "id=0x30000\n");
    const std::string shared = tree.AddPlugin("shared.so", "id=0x40000\n");
    chmod(open.c_str(), 0757);
    chmod(shared.c_str(), 0775);
    CommandResult openResult = Inspect(open);
    EXPECT_EQ(openResult.status, 1) << openResult.output;
    const std::string openMessage = "Core: Failed to load plugin 'open.so': " + open + " is writable by other users";
    EXPECT_EQ(RejectionMessage(openResult.output), openMessage) << openResult.output;
    EXPECT_TRUE(PluginRecord(open).Lines().empty()) << "opened although refused";
    CommandResult sharedResult = Inspect(shared);
    EXPECT_EQ(sharedResult.status, 1) << sharedResult.output;
    const std::string sharedMessage = "Core: Failed to load plugin 'shared.so': " + shared + " is writable by its group";
    EXPECT_EQ(RejectionMessage(sharedResult.output), sharedMessage) << sharedResult.output;
    EXPECT_TRUE(PluginRecord(shared).Lines().empty()) << "opened although refused";

    CoreProcess core(tree);
    ASSERT_TRUE(WaitForStart(core));
    const std::string console = core.PlainOutput();
    for (const BrokenCase& c : cases)
        EXPECT_NE(console.find(std::string(c.message) + "\n"), std::string::npos) << c.message << "\nin\n" << console;
    for (const std::string& message : {garbageMessage, openMessage, sharedMessage})
        EXPECT_NE(console.find(message + "\n"), std::string::npos) << message << "\nin\n" << console;
    core.Signal(SIGTERM);
    EXPECT_EQ(core.WaitExit(), 0);
}

// However the path is written, the inspector judges the library the core
// would find, with the core's message: here the core's directory, which
// other users may write, refuses it.
TEST(PluginInspect, JudgesEverySpellingOfAPathAsTheCoreDoes)
{
    InstallTree tree;
    const std::string plugin = tree.AddPlugin("a.so", "id=0x10000\n");
    const std::string alias = tree.root + "/alias";
    std::filesystem::create_directory_symlink(tree.binDir, alias);
    ASSERT_EQ(chmod(tree.binDir.c_str(), 0757), 0);
    const std::string message = "Core: Failed to load plugin 'a.so': " + tree.binDir + " is writable by other users";
    const std::string spellings[] = {
        "plugins/./a.so", "./plugins/a.so", "plugins//a.so", "../bin/plugins/a.so",
        tree.pluginsDir + "/./a.so", alias + "/plugins/a.so", alias + "/protected-plugins/../plugins/a.so",
    };
    for (const std::string& spelling : spellings) {
        SCOPED_TRACE(spelling);
        CommandResult result = RunCommand("cd " + tree.binDir + " && " + DVR_PLUGIN_INSPECT + " " + spelling);
        EXPECT_EQ(result.status, 1) << result.output;
        EXPECT_EQ(RejectionMessage(result.output), message) << result.output;
    }
    EXPECT_TRUE(PluginRecord(plugin).Lines().empty()) << "opened although refused";
    FinishedRun run = RunUntilStopped(tree);
    EXPECT_NE(run.plain.find(message + "\n"), std::string::npos) << run.plain;
}

TEST(PluginInspect, JudgesLibrariesTogetherAsTheCoreWould)
{
    InstallTree tree;
    std::string first = tree.AddPlugin("first.so", "id=0x10000\n");
    std::string second = tree.AddPlugin("second.so", "id=0x10000\n");
    CommandResult result = Inspect(first + " " + second);
    EXPECT_EQ(result.status, 1) << result.output;
    EXPECT_EQ(RejectionMessage(result.output), "plugin second.so ID 0x00010000 already loaded");
    EXPECT_EQ(Inspect("").status, 2);
}

}  // namespace
}  // namespace dvrtest
