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

#include "cli_private_mounts.h"
#include "core_process.h"

namespace dvrtest {
namespace {

const char kStarted[] = "successfully started core version 1.0.0.0";

const uid_t kUser = 4711;       // dvrtest: its own group and two more
const uid_t kManyGroups = 4712;  // dvrmany: member of 300 groups
const uid_t kUnknown = 4242;    // in no passwd file

const char kNoCapabilities[] = "0000000000000000";
const char kStartupSet[] = "0000000000023000";
const char kRunningSet[] = "0000000000003000";

std::string PasswdFile()
{
    return "root:x:0:0:root:/root:/bin/sh\n"
           "dvrtest:x:4711:4711:dvr test:/nonexistent:/bin/false\n"
           "dvrmany:x:4712:4712:dvr many:/nonexistent:/bin/false\n";
}

std::string GroupFile()
{
    std::string groups = "root:x:0:\ndvrtest:x:4711:\ndvra:x:4801:dvrtest\ndvrb:x:4802:dvrtest\ndvrmany:x:4712:\n";
    for (int i = 0; i < 300; ++i)
        groups += "many" + std::to_string(i) + ":x:" + std::to_string(5000 + i) + ":dvrmany\n";
    return groups;
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

// The whole tree becomes the user's, so that the core can still read its
// plugins and write its files once it has switched.
void GiveTreeTo(const InstallTree& tree, uid_t uid)
{
    namespace fs = std::filesystem;
    ASSERT_EQ(chown(tree.root.c_str(), uid, uid), 0);
    for (const auto& entry : fs::recursive_directory_iterator(tree.root))
        ASSERT_EQ(lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
}

// The parent simulator as the core's parent, running as `uid` in a private
// mount namespace whose /etc/passwd and /etc/group are the files above.
CoreOptions ParentAsUser(const InstallTree& tree, uid_t uid)
{
    std::string passwd = tree.root + "/passwd", group = tree.root + "/group";
    WriteFile(passwd, PasswdFile());
    WriteFile(group, GroupFile());
    chmod(passwd.c_str(), 0644);
    chmod(group.c_str(), 0644);
    CoreOptions options;
    options.wrapper = InPrivateMounts("mount --bind " + passwd + " /etc/passwd\nmount --bind " + group + " /etc/group");
    options.wrapper.insert(options.wrapper.end(), {DVR_PARENT_SIM, "-u", std::to_string(uid) + ":" + std::to_string(uid)});
    return options;
}

std::string SkipReason()
{
    if (geteuid() != 0)
        return "needs root: the core must start as root under a parent that is not";
    return PrivateMountsUnavailable();
}

// The parent simulator announces the core's process ID.
int CorePid(CoreProcess& core)
{
    if (!core.WaitForOutput("core pid "))
        return -1;
    std::string output = core.PlainOutput();
    return std::stoi(output.substr(output.find("core pid ") + 9));
}

// The value of one "Name:\tvalue" line of /proc/<pid>/status ("self" too).
std::string StatusField(const std::string& pid, const std::string& name)
{
    std::ifstream status("/proc/" + pid + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, name.size() + 1, name + ":") == 0)
            return line.substr(line.find_first_not_of(" \t", name.size() + 1));
    return "";
}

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
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (record.Count(text) < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    return record.Count(text) >= count;
}

const char kCapsPlugin[] =
    "id=0x30000\nworker=1\nread=1\nreader_blocks=1\n"
    "on_load=caps\non_open=caps\nworker_actions=caps\nreader_actions=caps\n";

TEST(Identity, CoreTakesOnTheParentsUserGroupsAndCapabilities)
{
    if (std::string reason = SkipReason(); !reason.empty())
        GTEST_SKIP() << reason;
    InstallTree tree;
    std::string plugin = tree.AddPlugin("caps.so", kCapsPlugin);
    GiveTreeTo(tree, kUser);
    CoreProcess core(tree, ParentAsUser(tree, kUser));
    int pid = CorePid(core);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(core.WaitForOutput(kStarted));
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
    ASSERT_TRUE(core.WaitForOutput(kStarted));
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
    if (std::string reason = SkipReason(); !reason.empty())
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
