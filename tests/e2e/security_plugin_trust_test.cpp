// Plugins only from files that only trusted users can change: the real core
// refuses a library that another user owns or may write, or whose
// directory or the core's own directory is so, and warns about one its
// group may write. Trusted are root and the user the core runs as.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "parent_as_user.h"
#include "plugin_run.h"

namespace dvrtest {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kStranger = 4713;  // owns nothing the core should trust
constexpr int kWarningColour = 33, kRedColour = 31;

struct Subject {
    InstallTree& tree;
    std::string plugin;  // the library the case changes, in plugins/
};

struct Case {
    const char* what;
    std::function<std::string(Subject&)> change;  // returns the path the verdict names
    bool refused;                                 // else loaded with a warning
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

// One case: the subject in plugins/ and a bystander in protected-plugins/,
// which loads unless the case changes the directory both share. With
// `coreUser` the tree is that user's, and so is the core, under a parent
// running as that user.
void RunCase(const Case& c, uid_t coreUser = 0)
{
    SCOPED_TRACE(c.what);
    InstallTree tree;
    Subject subject{tree, tree.AddPlugin("subject.so", "id=0x10000\n")};
    const std::string bystander = tree.AddPlugin("bystander.so", "id=0x20000\n", "test_plugin", true);
    CoreOptions options;
    if (coreUser != 0) {
        GiveTreeTo(tree, coreUser);
        options = ParentAsUser(tree, coreUser);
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
        const std::string message = "Core: Loading plugin 'subject.so' although " + named + c.reason;
        EXPECT_EQ(ColourOf(run.raw, message), kWarningColour) << message << "\nin\n" << run.plain;
        EXPECT_EQ(record.Count("open "), 1);
        EXPECT_FALSE(DocumentListsAsFailed(document, "subject.so")) << document;
    }
    EXPECT_EQ(PluginRecord(bystander).Count("open "), bystanderRefused ? 0 : 1);
    EXPECT_EQ(DocumentListsAsFailed(document, "bystander.so"), bystanderRefused) << document;
}

const char kOthers[] = " is writable by other users";
const char kGroup[] = " is writable by its group";

// Modes any user can set on a tree of their own.
TEST(PluginTrust, WritableByOthersIsRefusedByTheGroupWarned)
{
    const Case cases[] = {
        {"library o+w", [](Subject& s) { return Chmod(s.plugin, 0757); }, true, kOthers},
        {"plugins/ o+w", [](Subject& s) { return Chmod(s.tree.pluginsDir, 0757); }, true, kOthers},
        {"sticky plugins/ o+w", [](Subject& s) { return Chmod(s.tree.pluginsDir, 01777); }, true, kOthers},
        {"core's directory o+w", [](Subject& s) { return Chmod(s.tree.binDir, 0757); }, true, kOthers},
        {"link to a library o+w", [](Subject& s) { return LinkFromElsewhere(s, 0757, 0755); }, true, kOthers},
        {"link into a directory o+w", [](Subject& s) { return LinkFromElsewhere(s, 0755, 0757); }, true, kOthers},
        {"library g+w", [](Subject& s) { return Chmod(s.plugin, 0775); }, false, kGroup},
        {"plugins/ g+w", [](Subject& s) { return Chmod(s.tree.pluginsDir, 0775); }, false, kGroup},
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

// A core that switched to its parent's ordinary user trusts that user's
// files and root's, and no one else's.
TEST(PluginTrust, TheCoresOwnUserIsTrustedOnceItSwitched)
{
    if (std::string reason = ParentAsUserUnavailable(); !reason.empty())
        GTEST_SKIP() << reason;
    const Case cases[] = {
        {"library of another user", [](Subject& s) { return Chown(s.plugin, kStranger); }, true,
         " is owned by user 4713"},
        {"root's library, the user's plugins/ g+w",
         [](Subject& s) {
             Chown(s.plugin, 0);
             return Chmod(s.tree.pluginsDir, 0775);
         },
         false, kGroup},
    };
    for (const Case& c : cases)
        RunCase(c, kUser);
}

}  // namespace
}  // namespace dvrtest
