// The installed SDK: this build installed into a temporary prefix, the
// plugin guide's sample built against it outside the tree (with CMake and
// with one compiler command through pkg-config) for this build's own
// architecture and flags, loaded by the installed core; and the operator
// guide's core.xml sample read by it.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core_process.h"
#include "example_support.h"

namespace dvrtest {
namespace {

namespace fs = std::filesystem;

const int kPointerBits = static_cast<int>(sizeof(void*)) * 8;

// The code blocks of a Markdown file that follow a "<!-- sample: NAME -->"
// line, by NAME.
std::map<std::string, std::string> DocSamples(const std::string& document)
{
    std::map<std::string, std::string> samples;
    std::istringstream lines(ReadFile(std::string(DVR_SOURCE_DIR) + "/docs/" + document));
    std::string line, name;
    const std::string marker = "<!-- sample: ";
    while (std::getline(lines, line)) {
        if (line.rfind(marker, 0) == 0) {
            name = line.substr(marker.size(), line.find(" -->") - marker.size());
        } else if (!name.empty() && line.rfind("```", 0) == 0) {
            std::string body;
            while (std::getline(lines, line) && line.rfind("```", 0) != 0)
                body += line + "\n";
            samples[name] = body;
            name.clear();
        }
    }
    return samples;
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// Flags every out-of-tree build gets: this build's own (-m32, sanitizers)
// and strict C, so that the sample stays warning-free C99.
std::string SampleCFlags() { return std::string(DVR_SDK_C_FLAGS) + " -std=c99 -pedantic -Wall -Wextra -Werror"; }

class InstalledSdk : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access(DVR_BUILD_DIR, W_OK) != 0)
            GTEST_SKIP() << "the SDK install writes its manifest into the build directory, which this user may not write";
        CommandResult install = RunCommand("cmake --install " + Quoted(DVR_BUILD_DIR) + " --prefix " + Quoted(tree.root));
        ASSERT_EQ(install.status, 0) << install.output;
        samples = DocSamples("plugin-guide.md");
        for (const char* name : {"hello.c", "CMakeLists.txt", "build.sh", "hello_test.c", "tests.cmake", "test.sh"})
            ASSERT_EQ(samples.count(name), 1u) << name;
        source = tree.root + "/hello-src";
        fs::create_directories(source);
        for (const auto& [name, text] : samples)
            WriteFile(source + "/" + name, text);
    }

    // Configures and builds the CMake sample (or the project in `from`);
    // returns the output on failure.
    CommandResult BuildWithCMake(const std::string& buildDir, const std::string& extraArguments = "",
                                 const std::string& from = "")
    {
        std::string configure = "cmake -S " + Quoted(from.empty() ? source : from) + " -B " + Quoted(buildDir) +
                                " -DCMAKE_PREFIX_PATH=" + Quoted(tree.root) + " -DCMAKE_C_COMPILER=" +
                                Quoted(DVR_SDK_C_COMPILER) + " -DCMAKE_C_FLAGS=" + Quoted(SampleCFlags());
        if (std::string(DVR_SDK_TOOLCHAIN).empty() == false)
            configure += " -DCMAKE_TOOLCHAIN_FILE=" + Quoted(DVR_SDK_TOOLCHAIN);
        CommandResult result = RunCommand(configure + " " + extraArguments);
        if (result.status != 0)
            return result;
        return RunCommand("cmake --build " + Quoted(buildDir));
    }

    // Builds `lists` as the sample's CMakeLists.txt and runs its tests
    // (`ctestArguments` picks them): one test, passed.
    void BuildAndRunOneTest(const std::string& lists, const std::string& buildDir, const std::string& ctestArguments = "")
    {
        WriteFile(source + "/CMakeLists.txt", lists);
        CommandResult result = BuildWithCMake(buildDir);
        ASSERT_EQ(result.status, 0) << result.output;
        CommandResult run =
            RunCommand("ctest --test-dir " + Quoted(buildDir) + " " + ctestArguments + " --output-on-failure");
        EXPECT_EQ(run.status, 0) << run.output;
        EXPECT_NE(run.output.find("0 tests failed out of 1"), std::string::npos) << run.output;
    }

    // A one-line command of the guide ("cc ...") with this build's compiler
    // and flags for its cc.
    static std::string WithSdkCompiler(const std::string& sample)
    {
        EXPECT_EQ(sample.rfind("cc ", 0), 0u) << sample;
        std::string line = sample.substr(0, sample.find('\n'));
        return std::string(DVR_SDK_C_COMPILER) + " " + SampleCFlags() + line.substr(2);
    }

    // Runs `command` in the sample's directory with the installed
    // pkg-config packages.
    CommandResult RunInSource(const std::string& command)
    {
        return RunCommand("cd " + Quoted(source) + " && export PKG_CONFIG_PATH=" + Quoted(tree.root + "/lib/pkgconfig") +
                          " && " + command);
    }

    // The installed inspector's "hardened" line for `plugin`.
    std::string HardenedLine(const std::string& plugin)
    {
        CommandResult inspect = RunCommand(Quoted(tree.binDir + "/plugin_inspect") + " " + Quoted(plugin));
        EXPECT_EQ(inspect.status, 0) << inspect.output;
        const size_t at = inspect.output.find("  hardened        ");
        return at == std::string::npos ? inspect.output : inspect.output.substr(at, inspect.output.find('\n', at) - at);
    }

    // The installed inspector accepts `plugin` and says it was built with
    // the core's hardening.
    void ExpectHardened(const std::string& plugin)
    {
        const std::string line = HardenedLine(plugin);
        const bool hardened = line.rfind("  hardened        yes (full RELRO with BIND_NOW, stack protector, ", 0) == 0;
#ifdef DVR_SANITIZED_BUILD
        // These builds, and the SDK they install, leave out the fortified
        // calls (the sanitizers intercept the plain ones): a plugin that
        // makes such a call is judged unhardened for that alone.
        EXPECT_TRUE(hardened || line.rfind("  hardened        no: fortifiable calls, none fortified", 0) == 0)
            << plugin << "\n" << line;
#else
        EXPECT_TRUE(hardened) << plugin << "\n" << line;
#endif
    }

    // The installed core with `plugin` as bin/plugins/hello.so: it loads,
    // logs on open and on close, and the installed inspector accepts it and
    // says it was built with the core's hardening.
    void ExpectLoadsAndLogs(const std::string& plugin)
    {
        ExpectHardened(plugin);
        fs::copy_file(plugin, tree.pluginsDir + "/hello.so", fs::copy_options::overwrite_existing);
        CoreProcess core(tree);
        const std::string hello = "hello  hello from a " + std::to_string(kPointerBits) + "-bit plugin\n";
        EXPECT_TRUE(WaitForStart(core));
        EXPECT_TRUE(WaitUntil([&] { return core.PlainOutput().find(hello) != std::string::npos; }))
            << core.PlainOutput();
        core.Signal(SIGTERM);
        EXPECT_EQ(core.WaitExit(), 0);
        EXPECT_NE(core.PlainOutput().find("hello  goodbye\n"), std::string::npos) << core.PlainOutput();
    }

    InstallTree tree;
    std::map<std::string, std::string> samples;
    std::string source;
};

TEST_F(InstalledSdk, LaysOutTheCoreWithItsDirectoriesAndLibraryPath)
{
    for (const char* dir : {"bin/plugins", "bin/protected-plugins", "bin/lib", "include/dvrcore", "lib/cmake/dvrcore"})
        EXPECT_TRUE(fs::is_directory(tree.root + "/" + dir)) << dir;
    for (const char* example : {"log_writer", "status_watcher", "stream_producer"})
        EXPECT_TRUE(fs::exists(tree.pluginsDir + "/" + example + ".so")) << example;
    CommandResult dynamic = RunCommand("readelf -d " + Quoted(tree.exe));
    ASSERT_EQ(dynamic.status, 0) << dynamic.output;
    EXPECT_NE(dynamic.output.find("[$ORIGIN/lib]"), std::string::npos) << dynamic.output;
    // A private link of an installed archive is exported as an empty entry.
    const std::string targets = ReadFile(tree.root + "/lib/cmake/dvrcore/dvrcoreTargets.cmake");
    EXPECT_NE(targets.find("INTERFACE_LINK_LIBRARIES"), std::string::npos);
    EXPECT_EQ(targets.find("$<LINK_ONLY:>"), std::string::npos) << targets;
}

TEST_F(InstalledSdk, BuildsTheGuidesSampleWithCMake)
{
    const std::string build = tree.root + "/hello-cmake";
    CommandResult result = BuildWithCMake(build);
    ASSERT_EQ(result.status, 0) << result.output;
    ExpectLoadsAndLogs(build + "/hello.so");
}

TEST_F(InstalledSdk, BuildsTheGuidesSampleWithOneCompilerCommand)
{
    const std::string command = WithSdkCompiler(samples["build.sh"]);
    CommandResult result = RunInSource(command);
    ASSERT_EQ(result.status, 0) << command << "\n" << result.output;
    ExpectLoadsAndLogs(source + "/hello.so");
}

// The sample built with -fPIC alone, as the guide used to say, links with
// lazy binding: the inspector says it is not hardened, and why, and still
// accepts it.
TEST_F(InstalledSdk, InspectorSaysAPluginBuiltWithFpicAloneIsNotHardened)
{
    const std::string command =
        WithSdkCompiler("cc -shared -fPIC -o bare.so hello.c $(pkg-config --cflags --libs dvrcore-plugin)");
    CommandResult result = RunInSource(command);
    ASSERT_EQ(result.status, 0) << command << "\n" << result.output;
    const std::string line = HardenedLine(source + "/bare.so");
    EXPECT_EQ(line.rfind("  hardened        no: ", 0), 0u) << line;
    EXPECT_NE(line.find("no BIND_NOW (partial RELRO)"), std::string::npos) << line;
}

// The guide's unit test of hello.c, built against the installed test kit
// and run: the CMake project with the guide's test lines added, run by
// ctest, and the one compiler command through pkg-config.
TEST_F(InstalledSdk, BuildsAndRunsTheGuidesUnitTestWithCMake)
{
    BuildAndRunOneTest(samples["CMakeLists.txt"] + samples["tests.cmake"], tree.root + "/hello-test-cmake");
}

TEST_F(InstalledSdk, BuildsAndRunsTheGuidesUnitTestWithOneCompilerCommand)
{
    const std::string command = WithSdkCompiler(samples["build.sh"]) + " && " + WithSdkCompiler(samples["test.sh"]);
    CommandResult result = RunInSource(command);
    EXPECT_EQ(result.status, 0) << command << "\n" << result.output;
    EXPECT_NE(result.output.find("passed\n"), std::string::npos) << result.output;
}

// The examples as installed, with the kit tests of two of them, built
// against the installed package and run.
TEST_F(InstalledSdk, BuildsTheInstalledExamplesAndRunsTheirKitTests)
{
    const std::string examples = tree.root + "/share/dvrcore/examples";
    const std::string build = tree.root + "/examples-build";
    CommandResult result = BuildWithCMake(build, "-DCMAKE_CXX_FLAGS=" + Quoted(DVR_SDK_C_FLAGS), examples);
    ASSERT_EQ(result.status, 0) << result.output;
    for (const char* example : {"log_writer", "status_watcher", "stream_producer"})
        EXPECT_TRUE(fs::exists(build + "/" + example + ".so")) << example;
    CommandResult run = RunCommand("ctest --test-dir " + Quoted(build) + " --output-on-failure");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("0 tests failed out of 1"), std::string::npos) << run.output;
}

// The guide's kit example with two plugins, a hang past the time limit and
// a crash, each in a child process: with CMake and with pkg-config.
TEST_F(InstalledSdk, BuildsAndRunsTheGuidesFaultsTestWithCMakeAndPkgConfig)
{
    for (const char* name : {"faulty.c", "faults_test.c", "faults.cmake", "faulty.sh", "faults_test.sh"})
        ASSERT_EQ(samples.count(name), 1u) << name;
    BuildAndRunOneTest(samples["CMakeLists.txt"] + samples["tests.cmake"] + samples["faults.cmake"],
                       tree.root + "/faults-cmake", "-R faults_test");
    ExpectHardened(tree.root + "/faults-cmake/faulty.so");

    const std::string command = WithSdkCompiler(samples["build.sh"]) + " && " + WithSdkCompiler(samples["faulty.sh"]) +
                                " && " + WithSdkCompiler(samples["faults_test.sh"]);
    CommandResult direct = RunInSource(command);
    EXPECT_EQ(direct.status, 0) << command << "\n" << direct.output;
    EXPECT_NE(direct.output.find("passed\n"), std::string::npos) << direct.output;
    ExpectHardened(source + "/faulty.so");
#ifndef DVR_SANITIZED_BUILD
    EXPECT_NE(direct.output.find("crash: the test body ended by signal 11 (SIGSEGV)\ncrash: SIGSEGV (signal 11) at "
                                 "address 0x0 in plugin faulty.so, in its Write, on the main thread (faulty.so+0x"),
              std::string::npos)
        << direct.output;
#endif
}

TEST_F(InstalledSdk, RefusesAProjectOfTheOtherArchitecture)
{
    // The package's version file compares pointer sizes.
    std::string otherFlags = kPointerBits == 64 ? "-m32" : "-m64";
    std::string configure = "cmake -S " + Quoted(source) + " -B " + Quoted(tree.root + "/hello-other") +
                            " -DCMAKE_PREFIX_PATH=" + Quoted(tree.root) + " -DCMAKE_C_FLAGS=" + otherFlags;
    CommandResult result = RunCommand(configure);
    EXPECT_NE(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("dvrcore"), std::string::npos) << result.output;
}

TEST_F(InstalledSdk, ReadsTheOperatorGuidesCoreXmlSample)
{
    std::map<std::string, std::string> operatorSamples = DocSamples("operator-guide.md");
    ASSERT_EQ(operatorSamples.count("core.xml"), 1u);
    tree.WriteWorkFile("core.xml", operatorSamples["core.xml"]);
    CoreProcess core(tree);
    ASSERT_TRUE(WaitForStart(core));
    core.Signal(SIGTERM);
    ASSERT_EQ(core.WaitExit(), 0);
    // The core's level 25 hides its debug lines; the rewritten file keeps both levels.
    EXPECT_EQ(core.PlainOutput().find("Core: Loaded plugin"), std::string::npos) << core.PlainOutput();
    const std::string written = tree.ReadWorkFile("core.xml");
    EXPECT_NE(written.find("<Plugin ID=\"-2147483648\" Filename=\"core\""), std::string::npos) << written;
    EXPECT_NE(written.find("OpenCode=\"0\" LogLevel=\"25\""), std::string::npos) << written;
    EXPECT_NE(written.find("Filename=\"stream_producer.so\""), std::string::npos) << written;
    EXPECT_NE(written.find("LogLevel=\"50\" LogLevelDefault=\"-1\""), std::string::npos) << written;
}

}  // namespace
}  // namespace dvrtest
