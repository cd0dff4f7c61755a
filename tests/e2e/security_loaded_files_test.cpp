// Everything the loader maps for a plugin is judged before any of it runs,
// and the file judged is the file loaded: through the real core (and the
// inspector, which must say the same), with libraries whose constructor
// leaves a mark, so that a test sees whether a refused file's code ran at
// all. An attacker swapping files or links while the core starts must never
// get their code loaded.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "cli_private_mounts.h"
#include "example_support.h"
#include "plugin_run.h"

namespace dvrtest {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kStranger = 4713;  // owns nothing the core should trust
constexpr int kRedColour = 31;
const char kDependency[] = "libcamsdk.so.1";
const std::string kFixtures = "fixtures/";  // the trust tests' libraries (tests/plugins/CMakeLists.txt)

std::string CopyDependency(const std::string& directory)
{
    const std::string copy = directory + "/" + kDependency;
    fs::copy_file(TestPluginDirectory() + "/" + kFixtures + kDependency, copy, fs::copy_options::overwrite_existing);
    EXPECT_EQ(chmod(copy.c_str(), 0644), 0);
    return copy;
}

// The mark a library's constructor leaves beside the path it was loaded by.
bool Ran(const std::string& libraryName) { return fs::exists(libraryName + ".ran"); }

int MarksIn(const std::string& directory)
{
    int marks = 0;
    for (const auto& entry : fs::directory_iterator(directory))
        marks += entry.path().extension() == ".ran";
    return marks;
}

CommandResult Inspect(const std::string& path) { return RunCommand(std::string(DVR_PLUGIN_INSPECT) + " " + path); }

struct DependencyCase {
    const char* what;
    const char* variant;  // which run path the plugin has (tests/plugins/CMakeLists.txt)
    bool needsRoot;
    // Places or changes the dependency; returns the reason the core must
    // give, or "" when the plugin is to load.
    std::function<std::string(InstallTree&, const std::string& plugin)> change;
};

std::string InPlugins(InstallTree& tree, mode_t mode, uid_t owner = 0)
{
    const std::string dependency = CopyDependency(tree.pluginsDir);
    EXPECT_EQ(chmod(dependency.c_str(), mode), 0);
    EXPECT_EQ(lchown(dependency.c_str(), owner == 0 ? geteuid() : owner, -1), 0);
    return dependency;
}

TEST(LoadedFiles, EveryDependencyIsJudgedBeforeItsCodeRuns)
{
    const DependencyCase cases[] = {
        {"trusted dependency through DT_RUNPATH $ORIGIN", "dependent_origin", false,
         [](InstallTree& tree, const std::string&) { InPlugins(tree, 0644); return std::string(); }},
        {"dependency writable by others", "dependent_origin", false,
         [](InstallTree& tree, const std::string&) { return InPlugins(tree, 0666) + " is writable by other users"; }},
        {"dependency writable by its group", "dependent_origin", false,
         [](InstallTree& tree, const std::string&) { return InPlugins(tree, 0664) + " is writable by its group"; }},
        {"through DT_RPATH, writable by others", "dependent_rpath", false,
         [](InstallTree& tree, const std::string&) { return InPlugins(tree, 0666) + " is writable by other users"; }},
        {"another user's dependency", "dependent_origin", true,
         [](InstallTree& tree, const std::string&) {
             return InPlugins(tree, 0644, kStranger) + " is owned by user 4713";
         }},
        {"relative run path entry", "dependent_relative", false,
         [](InstallTree& tree, const std::string& plugin) {
             fs::create_directory(tree.workDir + "/deps");  // where a relative entry leads: the working directory
             CopyDependency(tree.workDir + "/deps");
             return plugin + " has the run path entry 'deps', which is relative or not a path";
         }},
        {"run path entry outside the judged directories", "dependent_outside", false,
         [](InstallTree&, const std::string& plugin) {
             return plugin + " has the run path entry '/tmp', which leaves the judged directories";
         }},
    };
    for (const DependencyCase& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsRoot && geteuid() != 0) {
            std::printf("needs root: %s (only root can give a file to another user)\n", c.what);
            continue;
        }
        InstallTree tree;
        const std::string plugin = tree.AddPlugin("cam.so", "", kFixtures + c.variant);
        const std::string reason = c.change(tree, plugin);
        const std::string dependencyName =
            std::string(c.variant) == "dependent_relative" ? tree.workDir + "/deps/" + kDependency
                                                            : tree.pluginsDir + "/" + kDependency;

        const CommandResult inspected = Inspect(plugin);
        FinishedRun run = RunUntilStopped(tree);
        if (reason.empty()) {
            EXPECT_EQ(inspected.status, 0) << inspected.output;
            EXPECT_NE(run.plain.find("Core: Loaded plugin: cam.so\n"), std::string::npos) << run.plain;
            EXPECT_TRUE(Ran(dependencyName)) << "the mark shows when a dependency ran";
            continue;
        }
        const std::string message = "Core: Failed to load plugin 'cam.so': " + reason;
        EXPECT_EQ(inspected.status, 1) << inspected.output;
        EXPECT_NE(inspected.output.find("rejected: " + message + "\n"), std::string::npos) << inspected.output;
        EXPECT_EQ(ColourOf(run.raw, message), kRedColour) << message << "\nin\n" << run.plain;
        EXPECT_FALSE(Ran(dependencyName)) << "the refused dependency's constructor ran";
    }
}

// A dependency that the loader finds through its cache (in a directory
// ldconfig was told of) is judged like any other: the core runs in a
// private mount namespace whose /etc/ld.so.cache lists a directory of the
// test's, writable by everyone or not.
TEST(LoadedFiles, ADependencyFoundThroughTheLoadersCacheIsJudged)
{
    if (std::string reason = PrivateMountsUnavailable(); !reason.empty())
        GTEST_SKIP() << reason;
    for (const mode_t mode : {0755, 0777}) {
        SCOPED_TRACE(mode);
        InstallTree tree;
        tree.AddPlugin("cam.so", "", kFixtures + "dependent_cached");
        const std::string vendorLibraries = tree.root + "/vendorlib";
        fs::create_directory(vendorLibraries);
        const std::string dependency = CopyDependency(vendorLibraries);
        ASSERT_EQ(chmod(vendorLibraries.c_str(), mode), 0);
        const std::string cache = tree.root + "/ld.so.cache", configuration = tree.root + "/ld.so.conf";
        std::ofstream(configuration) << vendorLibraries << "\n";
        ASSERT_EQ(RunCommand("ldconfig -X -C " + cache + " -f " + configuration).status, 0);
        CoreOptions options;
        options.wrapper = InPrivateMounts("mount --bind " + cache + " /etc/ld.so.cache");

        FinishedRun run = RunUntilStopped(tree, options);
        if (mode == 0755) {
            EXPECT_NE(run.plain.find("Core: Loaded plugin: cam.so\n"), std::string::npos) << run.plain;
            EXPECT_TRUE(Ran(dependency)) << "the cache did not lead the loader to the dependency";
            continue;
        }
        const std::string message = "Core: Failed to load plugin 'cam.so': " + vendorLibraries + " is writable by other users";
        EXPECT_EQ(ColourOf(run.raw, message), kRedColour) << message << "\nin\n" << run.plain;
        EXPECT_FALSE(Ran(dependency)) << "the refused dependency's constructor ran";
    }
}

// A library mapped with a plugin that the judgement did not foresee (here
// one the plugin opens as it is constructed) refuses the plugin: the check
// after loading sees every object mapped since, and the plugin never gets
// its Load called.
TEST(LoadedFiles, AnObjectMappedWithoutJudgementRefusesThePlugin)
{
    InstallTree tree;
    const std::string plugin = tree.AddPlugin("cam.so", "", kFixtures + "dependent_opener");
    const std::string dependency = CopyDependency(tree.pluginsDir);
    const std::string message =
        "Core: Failed to load plugin 'cam.so': " + dependency + " was mapped without being judged";
    const CommandResult inspected = Inspect(plugin);
    EXPECT_EQ(inspected.status, 1) << inspected.output;
    EXPECT_NE(inspected.output.find("rejected: " + message + "\n"), std::string::npos) << inspected.output;
    FinishedRun run = RunUntilStopped(tree);
    EXPECT_EQ(ColourOf(run.raw, message), kRedColour) << message << "\nin\n" << run.plain;
    EXPECT_EQ(run.plain.find("Core: Loaded plugin: cam.so"), std::string::npos) << run.plain;
    EXPECT_TRUE(Ran(dependency)) << "the plugin did not open its library: the case shows nothing";
}

// Swaps each pair of entries in `directory` back and forth with one atomic
// rename until told to stop, as fast as it can.
class Swapper {
public:
    Swapper(std::string directory, std::vector<std::pair<std::string, std::string>> pairs)
        : directory_(std::move(directory)), pairs_(std::move(pairs)), thread_([this] { Run(); })
    {
    }
    ~Swapper()
    {
        stop_ = true;
        thread_.join();
    }
    long swaps() const { return swaps_; }

private:
    void Run()
    {
        const int fd = open(directory_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        while (!stop_)
            for (const auto& [a, b] : pairs_)
                swaps_ += renameat2(fd, a.c_str(), fd, b.c_str(), RENAME_EXCHANGE) == 0;
        close(fd);
    }
    std::string directory_;
    std::vector<std::pair<std::string, std::string>> pairs_;
    std::atomic<bool> stop_{false};
    std::atomic<long> swaps_{0};
    std::thread thread_;
};

constexpr int kRacedPlugins = 16;
constexpr int kStarts = 8;

// Runs the core `kStarts` times while `swapper` runs; every run must end.
void StartRepeatedly(const InstallTree& tree, const Swapper& swapper)
{
    for (int start = 0; start < kStarts; ++start) {
        FinishedRun run = RunUntilStopped(tree);
        EXPECT_EQ(run.status, 0) << run.plain;
    }
    EXPECT_GT(swapper.swaps(), 0);
}

// A member of the plugin directory's group swaps a trusted plugin with a
// library of their own: the directory is refused, and their code never runs.
TEST(LoadedFiles, SwappingInAGroupWritablePluginDirectoryNeverRunsTheSwappedInCode)
{
    InstallTree tree;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (int i = 0; i < kRacedPlugins; ++i) {
        const std::string name = "p" + std::to_string(i) + ".so";
        tree.AddPlugin(name, "id=0x" + std::to_string(i + 1) + "0000\n");
        const std::string theirs = tree.AddPlugin(name + ".swap", "", kFixtures + "hostile");
        if (geteuid() == 0) {
            ASSERT_EQ(lchown(theirs.c_str(), kStranger, kStranger), 0);
        }
        pairs.emplace_back(name, name + ".swap");
    }
    ASSERT_EQ(chmod(tree.pluginsDir.c_str(), 0775), 0);
    {
        Swapper swapper(tree.pluginsDir, pairs);
        StartRepeatedly(tree, swapper);
    }
    EXPECT_EQ(MarksIn(tree.pluginsDir), 0) << "the swapped-in library ran";
}

// A plugin is a link into a vendor's directory through a link of another
// user, in a sticky directory that anyone may write; that user exchanges
// their link for one to their own libraries while the core starts.
TEST(LoadedFiles, ExchangingAnotherUsersIntermediateLinkNeverRunsTheirCode)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: only root can give a link to another user";
    InstallTree tree;
    const std::string vendor = tree.root + "/vendor";
    for (const std::string& directory : {vendor, vendor + "/good", vendor + "/theirs"})
        fs::create_directory(directory);
    ASSERT_EQ(chmod(vendor.c_str(), 01777), 0);
    ASSERT_EQ(chown((vendor + "/theirs").c_str(), kStranger, kStranger), 0);
    for (int i = 0; i < kRacedPlugins; ++i) {
        const std::string name = "cam" + std::to_string(i) + ".so";
        fs::rename(tree.AddPlugin(name, ""), vendor + "/good/" + name);
        fs::rename(tree.AddPlugin(name, "", kFixtures + "hostile"), vendor + "/theirs/" + name);
        std::ofstream(tree.pluginsDir + "/" + name + ".conf") << "id=0x" << i + 1 << "0000\n";
        fs::create_symlink(vendor + "/current/" + name, tree.pluginsDir + "/" + name);
    }
    fs::create_symlink("good", vendor + "/current");
    fs::create_symlink("theirs", vendor + "/other");
    for (const char* link : {"current", "other"})
        ASSERT_EQ(lchown((vendor + "/" + link).c_str(), kStranger, kStranger), 0);
    {
        Swapper swapper(vendor, {{"current", "other"}});
        StartRepeatedly(tree, swapper);
    }
    EXPECT_EQ(MarksIn(tree.pluginsDir), 0) << "their library ran";
    FinishedRun run = RunUntilStopped(tree);
    EXPECT_NE(run.plain.find("Core: Failed to load plugin 'cam0.so': " + vendor + "/current is owned by user 4713\n"),
              std::string::npos)
        << run.plain;
}

// The same layout with every entry kept by a trusted owner loads, under the
// link's own name: a plugin finds its files beside the path it was found by.
TEST(LoadedFiles, ALinkThroughAStickyDirectoryToTrustedFilesLoadsUnderItsOwnName)
{
    InstallTree tree;
    const std::string vendor = tree.root + "/vendor";
    fs::create_directories(vendor + "/good");
    ASSERT_EQ(chmod(vendor.c_str(), 01777), 0);
    fs::rename(tree.AddPlugin("cam.so", ""), vendor + "/good/cam.so");
    const std::string link = tree.pluginsDir + "/cam.so";
    std::ofstream(link + ".conf") << "id=0x10000\n";
    fs::create_symlink("good", vendor + "/current");
    fs::create_symlink(vendor + "/current/cam.so", link);

    FinishedRun run = RunUntilStopped(tree);
    EXPECT_NE(run.plain.find("Core: Loaded plugin: cam.so\n"), std::string::npos) << run.plain;
    EXPECT_EQ(PluginRecord(link).Count("open "), 1);
}

}  // namespace
}  // namespace dvrtest
