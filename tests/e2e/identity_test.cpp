// The core takes on its parent's user and groups and keeps a small set of
// capabilities. The parent is the parent simulator, running as a user of
// private /etc/passwd and /etc/group files in a private mount namespace, so
// the machine's own user database is never touched. Needs root.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_process.h"
#include "parent_as_user.h"

namespace dvrtest {
namespace {


std::set<std::string> Words(const std::string& text)
{
    std::istringstream in(text);
    std::set<std::string> words;
    for (std::string word; in >> word;)
        words.insert(word);
    return words;
}

// The caps line the plugin recorded on thread `tid`, as "eff prm inh".
std::string CapsOn(const std::string& plugin, const std::string& tid)
{
    for (const std::string& line : PluginRecord(plugin).LinesStartingWith("caps "))
        if (Field(line, "tid") == tid)
            return Field(line, "eff") + " " + Field(line, "prm") + " " + Field(line, "inh");
    return "none";
}

std::string TidOf(const std::string& plugin, const std::string& entry)
{
    std::vector<std::string> lines = PluginRecord(plugin).LinesStartingWith(entry + " ");
    return lines.empty() ? "" : Field(lines.front(), "tid");
}

bool WaitForCount(const PluginRecord& record, const std::string& text, int count)
{
    return WaitUntil([&] { return record.Count(text) >= count; });
}

const char kCapsPlugin[] =
    "id=0x30000\nworker=1\nread=1\nreader_blocks=1\n"
    "on_load=caps\non_open=caps\nworker_actions=caps\nreader_actions=caps\n";

TEST(Identity, CoreTakesOnTheParentsUserGroupsAndCapabilities)
{
    if (std::string reason = ParentAsUserUnavailable(); !reason.empty())
        GTEST_SKIP() << reason;
    InstallTree tree;
    std::string plugin = tree.AddPlugin("caps.so", kCapsPlugin);
    GiveTreeTo(tree, kUser);
    CoreProcess core(tree, ParentAsUser(tree, kUser));
    int pid = CorePid(core);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitForStart(core));
    ASSERT_TRUE(WaitForCount(PluginRecord(plugin), "caps ", 4));
    std::string corePid = std::to_string(pid);

    EXPECT_EQ(StatusField(corePid, "Uid"), "4711\t4711\t4711\t4711");
    EXPECT_EQ(StatusField(corePid, "Gid"), "4711\t4711\t4711\t4711");
    EXPECT_EQ(Words(StatusField(corePid, "Groups")), (std::set<std::string>{"4711", "4801", "4802"}));
    // The main thread after the plugins were opened.
    EXPECT_EQ(StatusField(corePid, "CapEff"), kRunningSet);
    EXPECT_EQ(StatusField(corePid, "CapPrm"), kRunningSet);
    EXPECT_EQ(StatusField(corePid, "CapInh"), kNoCapabilities);

    const std::string startup = std::string(kStartupSet) + " " + kStartupSet + " " + kNoCapabilities;
    const std::string running = std::string(kRunningSet) + " " + kRunningSet + " " + kNoCapabilities;
    PluginRecord record(plugin);
    ASSERT_EQ(record.LinesStartingWith("caps tid=" + corePid + " ").size(), 2u);  // Load and Open
    for (const std::string& line : record.LinesStartingWith("caps tid=" + corePid + " "))
        EXPECT_EQ(Field(line, "eff") + " " + Field(line, "prm") + " " + Field(line, "inh"), startup);
    // The worker was started during loading and keeps the start-up set; the
    // reader thread was started after the reduction.
    EXPECT_EQ(CapsOn(plugin, TidOf(plugin, "worker")), startup);
    EXPECT_EQ(CapsOn(plugin, TidOf(plugin, "reader")), running);

    core.Signal(SIGTERM);  // passed on to the core by the simulator
    EXPECT_EQ(core.WaitExit(), 0);
}

TEST(Identity, RootParentAndCoreKeepTheirCapabilities)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: a parent and a core that both run as root";
    InstallTree tree;
    std::string plugin = tree.AddPlugin("caps.so", kCapsPlugin + std::string("on_close=umask\n"));
    CoreOptions options;
    options.withParent = true;  // the test process, root, is the parent
    CoreProcess core(tree, options);
    ASSERT_TRUE(WaitForStart(core));
    ASSERT_TRUE(WaitForCount(PluginRecord(plugin), "caps ", 4));
    const std::string own =
        StatusField("self", "CapEff") + " " + StatusField("self", "CapPrm") + " " + StatusField("self", "CapInh");
    for (const char* entry : {"load", "worker", "reader"})
        EXPECT_EQ(CapsOn(plugin, TidOf(plugin, entry)), own) << entry;
    EXPECT_EQ(StatusField(std::to_string(core.pid()), "CapEff"), StatusField("self", "CapEff"));
    EXPECT_EQ(StatusField(std::to_string(core.pid()), "Uid"), "0\t0\t0\t0");
    ASSERT_TRUE(core.SendPacket(8));
    EXPECT_EQ(core.WaitExit(), 0);
    // The file-mode creation mask the core set applies to its plugins' files.
    EXPECT_EQ(PluginRecord(plugin).LinesStartingWith("created ").size(), 1u);
    EXPECT_EQ(PluginRecord(plugin).Count("created mode=600 "), 1);
}

// A failed switch stops the core before any plugin is loaded, with status 2.
TEST(Identity, FailedSwitchEndsTheCoreWithStatusTwo)
{
    if (std::string reason = ParentAsUserUnavailable(); !reason.empty())
        GTEST_SKIP() << reason;
    struct Case {
        uid_t uid;
        const char* message;
    };
    // An unknown user is named as such, not as the "Success" of an errno
    // that the lookup left at 0.
    for (const Case& c : {Case{kUnknown, "getpwuid failed: no user with ID 4242\n"},
                          Case{kManyGroups, "getgrouplist failed\n"}}) {
        SCOPED_TRACE(c.message);
        InstallTree tree;
        std::string plugin = tree.AddPlugin("never.so", "id=0x30000\n");
        GiveTreeTo(tree, c.uid);
        CoreProcess core(tree, ParentAsUser(tree, c.uid));
        EXPECT_EQ(core.WaitExit(), 2);
        std::string output = core.PlainOutput();
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
        EXPECT_NE(output.find("failed to initialize core"), std::string::npos) << output;
        EXPECT_TRUE(PluginRecord(plugin).Lines().empty());
    }
}

}  // namespace
}  // namespace dvrtest
