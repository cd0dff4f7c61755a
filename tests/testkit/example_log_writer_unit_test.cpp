// The example log writer under the test kit: each log line delivered
// through Write becomes one line of core.log, and the file is rotated.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "core_process.h"
#include "kit_support.h"

namespace dvrtest {
namespace {

// The log writer writes into the working directory.
class LogWriterUnit : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous = std::filesystem::current_path();
        std::filesystem::current_path(tree.workDir);
    }
    void TearDown() override
    {
        std::filesystem::current_path(previous);
        unsetenv("DVR_LOG_MAX_BYTES");
        unsetenv("DVR_LOG_KEEP");
    }
    InstallTree tree;
    std::filesystem::path previous;
};

TEST_F(LogWriterUnit, AppendsEachLogLineWithLevelAndSource)
{
    Kit kit = HostedKit(ExamplePlugin("log_writer"));
    _EventParmsIn core = LogLineEvent(kCoreSourceId, kLogInfo, "successfully started");
    _EventParmsIn camera = LogLineEvent(0x10000, kLogWarning, "disk low");
    // dataLength ends before the text's end: the writer reads no further.
    _EventParmsIn cut = LogLineEvent(0x10000, kLogError, "cut here and not there");
    cut.dataLength = 8;
    for (const _EventParmsIn* event : {&core, &camera, &cut})
        EXPECT_EQ(DvrKitDeliver(kit.get(), event, nullptr), 0);
    // Only log lines reach it: it subscribes to nothing else.
    EXPECT_EQ(DvrKitDeliverMemoryStatus(kit.get(), 0, nullptr), DVR_KIT_NOT_DELIVERED);
    EXPECT_EQ(DvrKitClose(kit.get()), 0);

    const std::string stamp = "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d ";
    EXPECT_TRUE(std::regex_match(ReadText("core.log"),
                                 std::regex(stamp + "info     core       successfully started\n" + stamp +
                                            "warning  0x00010000 disk low\n" + stamp + "error    0x00010000 cut here\n")))
        << ReadText("core.log");
    EXPECT_EQ(LogLines(kit.get()).size(), 0u) << "the writer must not log: its line would come back to it";
}

TEST_F(LogWriterUnit, RotatesThroughTheGenerationsItKeeps)
{
    setenv("DVR_LOG_MAX_BYTES", "200", 1);  // read at Load
    setenv("DVR_LOG_KEEP", "2", 1);
    Kit kit = HostedKit(ExamplePlugin("log_writer"));
    for (int line = 0; line < 12; ++line) {
        _EventParmsIn event = LogLineEvent(kCoreSourceId, kLogInfo, "a line of some forty characters......");
        ASSERT_EQ(DvrKitDeliver(kit.get(), &event, nullptr), 0);
    }
    EXPECT_EQ(DvrKitClose(kit.get()), 0);
    for (const char* name : {"core.log", "core.log.1", "core.log.2"}) {
        EXPECT_TRUE(std::filesystem::exists(name)) << name;
        EXPECT_LE(std::filesystem::file_size(name), 200u) << name;
    }
    EXPECT_FALSE(std::filesystem::exists("core.log.3"));
}

}  // namespace
}  // namespace dvrtest
