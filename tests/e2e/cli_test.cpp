// The command line: the help option, which argument is the ipc descriptor,
// and the exit statuses.
#include <signal.h>

#include <sstream>

#include <gtest/gtest.h>

#include "cli_private_mounts.h"
#include "core_process.h"

namespace dvrtest {
namespace {


// The output without the lines of a sanitizer runtime ("==pid==..."), which
// complains when it finds no /proc.
std::string WithoutSanitizerLines(const std::string& output)
{
    std::istringstream lines(output);
    std::string kept, line;
    while (std::getline(lines, line))
        if (line.rfind("==", 0) != 0)
            kept += line + "\n";
    return kept;
}

TEST(CommandLine, HelpPrintsVersionAndUsageWithoutStarting)
{
    const std::vector<std::vector<std::string>> helpLines = {
        {"-h"}, {"-x", "-help"}, {"-h", "7"}, {"-hx"},
    };
    for (const auto& args : helpLines) {
        SCOPED_TRACE(args.front());
        InstallTree tree;
        CoreOptions options;
        options.args = args;
        CoreProcess core(tree, options);
        ASSERT_EQ(core.WaitExit(), 0);
        EXPECT_EQ(core.PlainOutput(), "core version " + kCoreVersion + "\nUsage: " + tree.exe + " <pipe>\n");
        EXPECT_FALSE(tree.WorkFileExists("core.xml"));
    }
}

TEST(CommandLine, HelpGoesToStandardError)
{
    InstallTree tree;
    CoreOptions options;
    options.args = {"-h"};
    // Standard output is thrown away: what still arrives came on standard error.
    options.wrapper = {"/bin/sh", "-c", "exec \"$@\" >/dev/null", "sh"};
    CoreProcess core(tree, options);
    ASSERT_EQ(core.WaitExit(), 0);
    EXPECT_EQ(core.PlainOutput(), "core version " + kCoreVersion + "\nUsage: " + tree.exe + " <pipe>\n");
}

TEST(CommandLine, DoubleDashHelpRunsStandAlone)
{
    InstallTree tree;
    CoreOptions options;
    options.args = {"--help"};
    CoreProcess core(tree, options);
    ASSERT_TRUE(WaitForStart(core));
    core.Signal(SIGTERM);
    EXPECT_EQ(core.WaitExit(), 0);
    EXPECT_EQ(core.CountOutput("Usage:"), 0);
}

// The parent's socket is placed at one descriptor and the arguments name it
// in their own way; a core that took any other argument finds no pipe and
// exits with status 2.
TEST(CommandLine, DescriptorIsTheFirstArgumentThatIsNoOption)
{
    struct Case {
        std::vector<std::string> args;
        int descriptor;
    };
    const Case cases[] = {
        {{"-v", "5"}, 5},
        {{"7", "-h"}, 7},   // an option after the descriptor is not looked at
        {{"abc"}, 0},       // text converts to 0
        {{"--x", "6"}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " ... -> " + std::to_string(c.descriptor));
        InstallTree tree;
        CoreOptions options;
        options.args = c.args;  // the machinery appends 3, which the wrapper closes
        options.withParent = true;
        options.wrapper = PipeAtDescriptor(c.descriptor);
        CoreProcess core(tree, options);
        ASSERT_TRUE(WaitForStart(core));
        core.Signal(SIGTERM);
        EXPECT_EQ(core.WaitExit(), 0);
        EXPECT_EQ(core.CountOutput("Usage:"), 0);
    }
}

TEST(CommandLine, DescriptorThatIsNotOpenFailsInitialize)
{
    // Numbers that are no descriptor fail as well, rather than running
    // without the parent.
    const std::vector<std::vector<std::string>> argLists = {
        {"7", "-h"}, {"-v", "5"}, {"9"}, {"4294967295"}, {" -1"}, {"99999999999999999999"},
    };
    for (const auto& args : argLists) {
        SCOPED_TRACE(args.front());
        InstallTree tree;
        CoreOptions options;
        options.args = args;
        CoreProcess core(tree, options);
        EXPECT_EQ(core.WaitExit(), 2);
        std::string output = core.PlainOutput();
        EXPECT_NE(output.find("failed to open ipc pipe\n"), std::string::npos);
        EXPECT_NE(output.find("failed to initialize core\n"), std::string::npos);
        EXPECT_EQ(output.find("Usage:"), std::string::npos);
        EXPECT_EQ(output.find(kStartedLine), std::string::npos);
    }
}

TEST(CommandLine, DescriptorThatIsNoSocketFailsInitialize)
{
    // "abc" gives descriptor 0, the core's standard input, here /dev/null.
    InstallTree tree;
    CoreOptions options;
    options.args = {"abc"};
    CoreProcess core(tree, options);
    EXPECT_EQ(core.WaitExit(), 2);
    EXPECT_NE(core.PlainOutput().find("failed to initialize core\n"), std::string::npos);
}

TEST(CommandLine, UnresolvableExecutableExitsWithStatusOne)
{
    std::string why = PrivateMountsUnavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    InstallTree tree;
    CoreOptions options;
    // Without /proc the core cannot learn its own path.
    options.wrapper = InPrivateMounts("mount -t tmpfs none /proc");
    CoreProcess core(tree, options);
    EXPECT_EQ(core.WaitExit(), 1);
    EXPECT_EQ(WithoutSanitizerLines(core.PlainOutput()), "failed to find canonical path\n");
}

}  // namespace
}  // namespace dvrtest
