// The example log writer: log lines of the core and of plugins land in
// core.log in the working directory, and the file rotates by size.
#include <signal.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core_process.h"
#include "example_support.h"

namespace dvrtest {
namespace {

std::string LogPath(const InstallTree& tree, const std::string& suffix = "")
{
    return tree.workDir + "/core.log" + suffix;
}

TEST(ExampleLogWriter, AppendsTheLinesOfEverySourceToCoreLog)
{
    InstallTree tree;
    AddExample(tree, "log_writer");
    tree.AddPlugin("camera.so", "id=0x10000\non_open=log level=50 text=disk%20slow\n");
    CoreProcess core(tree);
    ASSERT_TRUE(WaitUntil([&] { return ReadFile(LogPath(tree)).find(kStartedPrefix) != std::string::npos; }))
        << core.PlainOutput();

    const std::string log = ReadFile(LogPath(tree));
    const std::string stamp = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ";
    EXPECT_TRUE(std::regex_search(log, std::regex("(^|\n)" + stamp + "warning  0x00010000 disk slow\n"))) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("(^|\n)" + stamp + "info     core       " + kStartedPrefix)))
        << log;
    core.Signal(SIGTERM);
    EXPECT_EQ(core.WaitExit(), 0);
}

// The numbers of the "entry NN" lines in `text`, in order.
std::vector<int> EntryNumbers(const std::string& text)
{
    std::vector<int> numbers;
    const std::regex entry("entry (\\d+)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), entry); it != std::sregex_iterator(); ++it)
        numbers.push_back(std::stoi((*it)[1]));
    return numbers;
}

TEST(ExampleLogWriter, RotatesBySizeAndKeepsTheNewestFiles)
{
    constexpr int kEntries = 40;
    constexpr size_t kMaxBytes = 600;
    InstallTree tree;
    AddExample(tree, "log_writer");
    std::string actions;
    for (int i = 0; i < kEntries; ++i)
        actions += (i ? ";" : "") + std::string("log level=25 text=entry%20") + std::to_string(i) +
                   "%20of%20the%20rotation%20test";
    tree.AddPlugin("camera.so", "id=0x10000\non_open=" + actions + "\n");
    CoreOptions options;
    options.env = {"DVR_LOG_MAX_BYTES=" + std::to_string(kMaxBytes), "DVR_LOG_KEEP=2"};
    CoreProcess core(tree, options);
    // The core delivers every queued line before it closes the plugins.
    ASSERT_TRUE(WaitForStart(core));
    core.Signal(SIGTERM);
    ASSERT_EQ(core.WaitExit(), 0);

    for (const std::string suffix : {"", ".1", ".2"}) {
        ASSERT_TRUE(tree.WorkFileExists("core.log" + suffix)) << suffix;
        EXPECT_LE(ReadFile(LogPath(tree, suffix)).size(), kMaxBytes) << suffix;
    }
    EXPECT_FALSE(tree.WorkFileExists("core.log.3"));
    // Oldest first, the kept files hold an unbroken run of the newest entries.
    std::vector<int> kept =
        EntryNumbers(ReadFile(LogPath(tree, ".2")) + ReadFile(LogPath(tree, ".1")) + ReadFile(LogPath(tree)));
    ASSERT_FALSE(kept.empty());
    EXPECT_GT(kept.front(), 0) << "nothing was dropped";
    EXPECT_EQ(kept.back(), kEntries - 1);
    for (size_t i = 1; i < kept.size(); ++i)
        EXPECT_EQ(kept[i], kept[i - 1] + 1);
}

}  // namespace
}  // namespace dvrtest
