// What the core may do and hold: the capability sets of every one of its
// threads, read from /proc while they all run; and that nothing the parent
// or a plugin sends makes it write outside its working directory, run a
// program or take text for a format, while everything it and its plugins
// create is its owner's alone.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core_process.h"
#include "event_support.h"
#include "monitor_support.h"
#include "parent_as_user.h"

namespace dvrtest {
namespace {

namespace fs = std::filesystem;

uint64_t Mask(const std::string& hex) { return hex.empty() ? ~0ull : std::stoull(hex, nullptr, 16); }

std::string TidOf(const std::vector<std::string>& lines)
{
    return lines.size() == 1 ? Field(lines[0], "tid") : "?";
}

// Every thread of the running core, while a worker, a reader, the I/O
// thread and broadcast handlers of both kinds are alive: none holds more
// than the start-up set or any inheritable capability; the main thread, the
// reader and whatever the reader starts hold exactly the running set; the
// threads started before the reduction keep the start-up set.
TEST(Security, EveryThreadHoldsOnlyItsCapabilities)
{
    if (std::string reason = ParentAsUserUnavailable(); !reason.empty())
        GTEST_SKIP() << reason;
    InstallTree tree;
    const std::string go = tree.root + "/go";
    const std::string plugin = tree.AddPlugin(
        "caps.so", std::string("id=0x30000\nworker=1\nread=1\nreader_blocks=1\nmask6=") + kBroadcastLogMask +
                       "\nreader_actions=" + BroadcastCommand(2, "fromreader") +
                       "\non_broadcast=await file=" + go + " text=go ms=30000\non_ipc=caps\n");
    GiveTreeTo(tree, kUser);
    CoreOptions options = ParentAsUser(tree, kUser);
    options.wrapper.insert(options.wrapper.end(), {"-c", "send 0x300000 100 0 hello"});
    CoreProcess core(tree, options);
    const int pid = CorePid(core);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitForStart(core));
    SendPluginCommand(plugin, BroadcastCommand(1, "fromworker"));
    const PluginRecord record(plugin);
    ASSERT_TRUE(WaitUntil([&] { return record.Count("broadcast tid=") == 2 && record.Count(" code=4 ") == 1; }));

    const std::map<std::string, std::string> expected = {
        {std::to_string(pid), kRunningSet},
        {TidOf(record.LinesStartingWith("reader tid=")), kRunningSet},
        {TidOf(LinesWith(record, "broadcast tid=", "tag=2")), kRunningSet},
        {TidOf(record.LinesStartingWith("worker tid=")), kStartupSet},
        {TidOf(LinesWith(record, "broadcast tid=", "tag=1")), kStartupSet},
        {TidOf(LinesWith(record, "ioctl tid=", " code=4 ")), kStartupSet},  // the I/O thread
    };
    ASSERT_EQ(expected.count("?"), 0u);
    std::set<std::string> seen;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : fs::directory_iterator(tasks)) {
        const std::string tid = entry.path().filename().string();
        const std::string thread = std::to_string(pid) + "/task/" + tid;
        SCOPED_TRACE("thread " + tid);
        const std::string effective = StatusField(thread, "CapEff"), permitted = StatusField(thread, "CapPrm");
        EXPECT_EQ(Mask(effective) & ~0x23000ull, 0u) << effective;
        EXPECT_EQ(Mask(permitted) & ~0x23000ull, 0u) << permitted;
        EXPECT_EQ(StatusField(thread, "CapInh"), kNoCapabilities);
        EXPECT_EQ(StatusField(thread, "CapAmb"), kNoCapabilities);
        const auto role = expected.find(tid);
        if (role != expected.end()) {
            EXPECT_EQ(effective, role->second);
            EXPECT_EQ(permitted, role->second);
            seen.insert(tid);
        }
    }
    EXPECT_EQ(seen.size(), expected.size()) << "every thread of interest was found running";

    tree.WriteWorkFile("../go", "go");
    core.Signal(SIGTERM);
    EXPECT_EQ(core.WaitExit(), 0);
}

// Every regular file below `root`, by path relative to it, with its mode.
std::map<std::string, unsigned> FilesBelow(const std::string& root)
{
    std::map<std::string, unsigned> files;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat info;
        if (lstat(entry.path().c_str(), &info) == 0)
            files[fs::relative(entry.path(), root).string()] = info.st_mode & 07777;
    }
    return files;
}

// Text that would write elsewhere, run a program or act as a format if the
// core used it as anything but text.
std::string Hostile(const std::string& root)
{
    return "../../escape/$(touch " + root + "/ran1)`touch " + root + "/ran2`;touch " + root + "/ran3 %n%s%x%s";
}

// The same as a value in a test plugin's actions: space, ';' and '%' as %XX.
std::string ActionText(const std::string& text)
{
    std::string encoded;
    for (char c : text)
        encoded += c == ' ' ? "%20" : c == ';' ? "%3B" : c == '%' ? "%25" : std::string(1, c);
    return encoded;
}

TEST(Security, NothingSentWritesOutsideTheWorkingDirectoryOrRunsAnything)
{
    InstallTree tree;
    const std::string hostile = Hostile(tree.root), action = ActionText(hostile);
    const std::string plugin = tree.AddPlugin("a-sender.so", "id=0x30000\nworker=1\non_open=umask\n");
    const auto before = FilesBelow(tree.root);
    CoreOptions options;
    options.withParent = true;
    options.sendIdentity = false;
    CoreProcess core(tree, options);
    ASSERT_TRUE(core.SendPacket(7, hostile + '\0' + hostile));
    ASSERT_TRUE(WaitForStart(core));

    // A relayed packet, log lines, a document that changes a level (so that
    // core.xml is written at run time) and carries the same text.
    ASSERT_TRUE(core.SendPacket(100, hostile, 0x300000));
    const std::string document = "<Zolt Delta=\"1\"><Modules><Module Name=\"" + hostile +
                                 "\"><Plugin ID=\"196608\" LogLevel=\"75\" Filename=\"" + hostile +
                                 "\"/></Module></Modules></Zolt>";
    EXPECT_EQ(RunLabelled(plugin,
                          "log level=50 text=" + action + ";event flags=0x40 type=0x1000002 level=50 len=" +
                              std::to_string(hostile.size()) + " fill=" + action + " label=raw;doc xml=" +
                              ActionText(document) + " label=doc",
                          "doc"),
              "0");
    ASSERT_TRUE(WaitUntil([&] { return tree.ReadWorkFile("core.xml").find("LogLevel=\"75\"") != std::string::npos; }));
    // Shown as the text it is, not as a format.
    EXPECT_TRUE(WaitUntil([&] { return core.CountOutput("/ran3 %n%s%x%s") >= 2; })) << core.PlainOutput();
    EXPECT_EQ(core.CountOutput("/ran3 %n%s%x%s"), 2);
    // No program was started: the core has no child.
    const std::string children = "/proc/" + std::to_string(core.pid()) + "/task/" + std::to_string(core.pid()) + "/children";
    std::ifstream childList(children);
    std::string child;
    EXPECT_FALSE(childList >> child) << "child process " << child;
    ASSERT_TRUE(core.SendPacket(8));
    EXPECT_EQ(core.WaitExit(), 0);

    for (const char* ran : {"/ran1", "/ran2", "/ran3"})
        EXPECT_FALSE(fs::exists(tree.root + ran)) << ran;
    EXPECT_FALSE(fs::exists(tree.root + "/../escape"));
    // New files: the core's three in its working directory, and what the
    // plugins made beside themselves; every one its owner's alone.
    for (const auto& [path, mode] : FilesBelow(tree.root)) {
        if (before.count(path) != 0 || path == "bin/plugins/a-sender.so.cmd")  // the test's own commands
            continue;
        SCOPED_TRACE(path);
        const bool corefile = path == "work/plugins.xml" || path == "work/core.xml" || path == "work/crash-ledger";
        const bool pluginfile = path.rfind("bin/plugins/", 0) == 0;
        EXPECT_TRUE(corefile || pluginfile) << "written outside the working directory";
        if (fs::is_regular_file(tree.root + "/" + path)) {
            EXPECT_EQ(mode & 077, 0u) << std::oct << mode;
        }
    }
    EXPECT_EQ(PluginRecord(plugin).Count("created mode=600 "), 1);
}

}  // namespace
}  // namespace dvrtest
