// Plugins only from files that only trusted users can change: the real core
// refuses a library that another user owns or that another user or its
// group may write (by its mode or by an access control list), or whose
// directory or the core's own directory is so. Trusted is root, and the
// user the core runs as when it started as that user with nothing to gain.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>

#include "parent_as_user.h"
#include "plugin_run.h"

namespace dvrtest {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kStranger = 4713;  // owns nothing the core should trust
constexpr int kRedColour = 31;

struct Subject {
    InstallTree& tree;
    std::string plugin;  // the library the case changes, in plugins/
};

struct Case {
    const char* what;
    std::function<std::string(Subject&)> change;  // returns the path the verdict names
    bool refused;                                 // else loaded
    const char* reason;                           // after the path
};

std::string Chmod(const std::string& path, mode_t mode)
{
    EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
    return path;
}

std::string Chown(const std::string& path, uid_t uid)
{
    EXPECT_EQ(lchown(path.c_str(), uid, uid), 0) << path;
    return path;
}

// A library elsewhere, linked into plugins/ under the subject's name.
std::string LinkFromElsewhere(Subject& s, mode_t fileMode, mode_t directoryMode)
{
    const std::string elsewhere = s.tree.root + "/elsewhere";
    fs::create_directory(elsewhere);
    fs::rename(s.plugin, elsewhere + "/subject.so");
    fs::create_symlink(elsewhere + "/subject.so", s.plugin);
    Chmod(elsewhere + "/subject.so", fileMode);
    Chmod(elsewhere, directoryMode);
    return (fileMode & S_IWOTH) ? elsewhere + "/subject.so" : elsewhere;
}

bool DocumentListsAsFailed(const std::string& document, const std::string& filename)
{
    return std::regex_search(document, std::regex("Filename=\"" + filename + "\"[^>]*OpenCode=\"79\""));
}

// The core started as `uid` itself (no capabilities, nothing to gain),
// under a parent running as that user too, the tree wholly theirs.
CoreOptions StartedAsUser(const InstallTree& tree, uid_t uid)
{
    EXPECT_EQ(chown(tree.root.c_str(), uid, uid), 0);
    for (const auto& entry : fs::recursive_directory_iterator(tree.root))
        EXPECT_EQ(lchown(entry.path().c_str(), uid, uid), 0) << entry.path();
    CoreOptions options = ParentAsUser(tree, uid);
    const std::string id = std::to_string(uid);
    auto sim = std::find(options.wrapper.begin(), options.wrapper.end(), std::string(DVR_PARENT_SIM));
    options.wrapper.erase(sim + 1, options.wrapper.end());  // no "-u": the parent is the user already
    options.wrapper.insert(sim, {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--inh-caps=-all"});
    return options;
}

enum class Start { kAsRoot, kUnderUsersParent, kAsUser };

// One case: the subject in plugins/ and a bystander in protected-plugins/,
// which loads unless the case changes the directory both share. With a
// `coreUser`, the core runs as that user: after switching from root under
// a parent running as that user, or started as that user.
void RunCase(const Case& c, uid_t coreUser = 0, Start start = Start::kAsRoot)
{
    SCOPED_TRACE(c.what);
    InstallTree tree;
    Subject subject{tree, tree.AddPlugin("subject.so", "id=0x10000\n")};
    const std::string bystander = tree.AddPlugin("bystander.so", "id=0x20000\n", "test_plugin", true);
    CoreOptions options;
    if (start == Start::kUnderUsersParent) {
        GiveTreeTo(tree, coreUser);
        options = ParentAsUser(tree, coreUser);
    } else if (start == Start::kAsUser) {
        options = StartedAsUser(tree, coreUser);
    }
    const std::string named = c.change(subject);
    const bool bystanderRefused = named == tree.binDir;

    FinishedRun run = RunUntilStopped(tree, options);
    EXPECT_EQ(run.status, 0);
    const std::string document = tree.ReadWorkFile("plugins.xml");
    const PluginRecord record(subject.plugin);
    if (c.refused) {
        const std::string message = "Core: Failed to load plugin 'subject.so': " + named + c.reason;
        EXPECT_EQ(ColourOf(run.raw, message), kRedColour) << message << "\nin\n" << run.plain;
        EXPECT_EQ(record.Count("load "), 0) << "refused before it was opened";
        EXPECT_TRUE(DocumentListsAsFailed(document, "subject.so")) << document;
    } else {
        EXPECT_EQ(run.plain.find("Failed to load plugin 'subject.so'"), std::string::npos) << run.plain;
        EXPECT_EQ(record.Count("open "), 1);
        EXPECT_FALSE(DocumentListsAsFailed(document, "subject.so")) << document;
    }
    EXPECT_EQ(PluginRecord(bystander).Count("open "), bystanderRefused ? 0 : 1);
    EXPECT_EQ(DocumentListsAsFailed(document, "bystander.so"), bystanderRefused) << document;
}

const char kOthers[] = " is writable by other users";
const char kGroup[] = " is writable by its group";

// Modes any user can set on a tree of their own. The group may not write
// either: a group's member can replace the file as well as anyone.
TEST(PluginTrust, WritableByOthersOrTheGroupIsRefused)
{
    const Case cases[] = {
        {"library o+w", [](Subject& s) { return Chmod(s.plugin, 0757); }, true, kOthers},
        {"plugins/ o+w", [](Subject& s) { return Chmod(s.tree.pluginsDir, 0757); }, true, kOthers},
        {"sticky plugins/ o+w", [](Subject& s) { return Chmod(s.tree.pluginsDir, 01777); }, true, kOthers},
        {"core's directory o+w", [](Subject& s) { return Chmod(s.tree.binDir, 0757); }, true, kOthers},
        {"link to a library o+w", [](Subject& s) { return LinkFromElsewhere(s, 0757, 0755); }, true, kOthers},
        {"link into a directory o+w", [](Subject& s) { return LinkFromElsewhere(s, 0755, 0757); }, true, kOthers},
        {"library g+w", [](Subject& s) { return Chmod(s.plugin, 0775); }, true, kGroup},
        {"plugins/ g+w", [](Subject& s) { return Chmod(s.tree.pluginsDir, 0775); }, true, kGroup},
        {"core's directory g+w", [](Subject& s) { return Chmod(s.tree.binDir, 0775); }, true, kGroup},
        {"link into a directory g+w", [](Subject& s) { return LinkFromElsewhere(s, 0755, 0775); }, true, kGroup},
    };
    for (const Case& c : cases)
        RunCase(c);
}

// A core running as root trusts root's files alone.
TEST(PluginTrust, OwnedByAnotherUserIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: only root can give a file to another user";
    const char kOwned[] = " is owned by user 4713";
    const Case cases[] = {
        {"library", [](Subject& s) { return Chown(s.plugin, kStranger); }, true, kOwned},
        {"plugins/", [](Subject& s) { return Chown(s.tree.pluginsDir, kStranger); }, true, kOwned},
        {"core's directory", [](Subject& s) { return Chown(s.tree.binDir, kStranger); }, true, kOwned},
    };
    for (const Case& c : cases)
        RunCase(c);
}

// Runs `setfacl` with `arguments`; false when this file system keeps no
// access control lists (or there is no setfacl).
bool SetFacl(const std::string& arguments)
{
    return std::system(("setfacl " + arguments + " 2>/dev/null").c_str()) == 0;
}

// An access control list that lets another user or a group write shows
// only as the group's write bit (its mask); the reason names who may write.
TEST(PluginTrust, AnAccessControlListThatLetsOthersWriteIsRefused)
{
    {
        InstallTree probe;
        if (!SetFacl("-m u:4713:r " + probe.pluginsDir))
            GTEST_SKIP() << "no access control lists here (setfacl from the acl package, on a file system with ACLs)";
    }
    const std::string self = std::to_string(geteuid());
    const Case cases[] = {
        {"library writable by another user",
         [](Subject& s) {
             EXPECT_TRUE(SetFacl("-m u:4713:rw " + s.plugin));
             return s.plugin;
         },
         true, " is writable by user 4713 through its access control list"},
        {"plugins/ writable by a group",
         [](Subject& s) {
             EXPECT_TRUE(SetFacl("-m g:4801:rwx " + s.tree.pluginsDir));
             return s.tree.pluginsDir;
         },
         true, " is writable by group 4801 through its access control list"},
        {"library writable by the core's own user alone",
         [self](Subject& s) {
             EXPECT_TRUE(SetFacl("-m u:" + self + ":rw " + s.plugin));
             return s.plugin;
         },
         false, ""},
    };
    for (const Case& c : cases)
        RunCase(c);
}

// The core's own user is trusted only when the core started as that user
// with nothing to gain. Switched from root, it still holds capabilities the
// user lacks, so it trusts root's files alone.
TEST(PluginTrust, TheCoresOwnUserIsTrustedOnlyWithoutPrivilegeToGain)
{
    if (std::string reason = ParentAsUserUnavailable(); !reason.empty())
        GTEST_SKIP() << reason;
    const Case underUsersParent[] = {
        {"library of another user", [](Subject& s) { return Chown(s.plugin, kStranger); }, true,
         " is owned by user 4713"},
        {"the core's user's library", [](Subject& s) { return Chown(s.plugin, kUser); }, true,
         " is owned by user 4711"},
        {"the core's user's plugins/", [](Subject& s) { return Chown(s.tree.pluginsDir, kUser); }, true,
         " is owned by user 4711"},
    };
    for (const Case& c : underUsersParent)
        RunCase(c, kUser, Start::kUnderUsersParent);
    const Case asUser[] = {
        {"the user's own tree", [](Subject& s) { return s.plugin; }, false, ""},
        {"library of another user", [](Subject& s) { return Chown(s.plugin, kStranger); }, true,
         " is owned by user 4713"},
    };
    for (const Case& c : asUser)
        RunCase(c, kUser, Start::kAsUser);
}

}  // namespace
}  // namespace dvrtest
