// The log call as plugins and the core use it: the level query first, the
// 511-character stack line, whole debug lines on the heap.
#include <gtest/gtest.h>
#include <printf.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "dvrcore/plugin_log.h"

namespace {

struct SeenEvent {
    uint32_t flags, type, sourceId, dataLength;
    int level;
    std::string text;  // dataLength bytes as sent, NUL included
};

// The fake event function answers level queries with `threshold` and
// records every event it gets.
int threshold = kLogLevelUnset;
std::vector<SeenEvent> seen;

int FakeHandler(_EventParmsIn* in, _EventParmsOut* out)
{
    std::string text;
    if (in->data != nullptr)
        text.assign(static_cast<const char*>(in->data), in->dataLength);
    seen.push_back({in->flags, in->type, in->sourceId, in->dataLength, in->level, text});
    if (in->type == kEventTypeLevelQuery)
        out->result = threshold;
    return 0;
}

// A printf conversion, %W, that counts how often a line is formatted.
int formatCount = 0;

int PrintCounted(FILE* stream, const struct printf_info*, const void* const*)
{
    ++formatCount;
    return fprintf(stream, "w");
}

int CountedArgInfo(const struct printf_info*, size_t, int*, int*) { return 0; }

class LogMessageTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { register_printf_specifier('W', PrintCounted, CountedArgInfo); }
    void SetUp() override
    {
        threshold = kLogLevelUnset;
        seen.clear();
        formatCount = 0;
    }
    // The one log event sent after the level query.
    const SeenEvent& LogEvent()
    {
        EXPECT_EQ(seen.size(), 2u);
        return seen.back();
    }
};

// Calls LogMessageV so that the counting conversion passes the compiler's
// format check.
void LogCounted(EventFunc handler, int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    LogMessageV(0x470000, handler, level, format, args);
    va_end(args);
}

TEST_F(LogMessageTest, AsksForTheLevelThenSendsTheLine)
{
    LogMessage(0x470000, FakeHandler, kLogInfo, "camera %d %s", 3, "online");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].flags, uint32_t(kEventFlagLog));
    EXPECT_EQ(seen[0].type, uint32_t(kEventTypeLevelQuery));
    EXPECT_EQ(seen[0].sourceId, 0x470000u);
    const SeenEvent& line = seen[1];
    EXPECT_EQ(line.flags, uint32_t(kEventFlagLog));
    EXPECT_EQ(line.type, uint32_t(kEventTypeLogText | kEventTypeBit24));
    EXPECT_EQ(line.sourceId, 0x470000u);
    EXPECT_EQ(line.level, kLogInfo);
    EXPECT_EQ(line.dataLength, 16u);
    EXPECT_EQ(line.text, std::string("camera 3 online", 16));
}

TEST_F(LogMessageTest, LongLinesAreCutExceptAtDebug)
{
    struct Case {
        int level;
        size_t length;
        size_t expectedText;  // characters that reach the handler
    };
    const Case cases[] = {
        {kLogDebug, 511, 511}, {kLogDebug, 512, 512}, {kLogDebug, 600, 600},
        {kLogInfo, 511, 511},  {kLogInfo, 512, 511},  {kLogWarning, 600, 511},
        {kLogCritical, 5000, 511},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("level " + std::to_string(c.level) + " length " + std::to_string(c.length));
        seen.clear();
        std::string text;
        for (size_t i = 0; i < c.length; ++i)
            text.push_back(char('a' + i % 26));
        LogMessage(0x470000, FakeHandler, c.level, "%s", text.c_str());
        const SeenEvent& line = LogEvent();
        EXPECT_EQ(line.dataLength, c.expectedText + 1);
        EXPECT_EQ(line.text, text.substr(0, c.expectedText) + '\0');
    }
}

// A long debug line whose heap buffer cannot be allocated used to be
// dropped; it goes out cut, like any other long line. The allocation fails
// in a child under a data limit (the sanitizers' own allocators would not
// survive one).
TEST_F(LogMessageTest, DebugLineWithoutItsHeapBufferGoesOutCut)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a data limit also starves the sanitizer's allocator";
#else
    const std::string longLine(8 << 20, 'd');
    const pid_t child = fork();
    if (child == 0) {
        struct rlimit limit;
        getrlimit(RLIMIT_DATA, &limit);
        std::ifstream status("/proc/self/status");
        unsigned long dataKb = 0;
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmData:", 0) == 0)
                dataKb = std::stoul(line.substr(7));
        seen.reserve(4);
        limit.rlim_cur = (dataKb + 1024) * 1024;  // room for small blocks, none for 8 MiB
        if (setrlimit(RLIMIT_DATA, &limit) != 0)
            _exit(3);
        LogMessage(0x30000, FakeHandler, kLogDebug, "%s", longLine.c_str());
        if (seen.size() != 2)
            _exit(1);
        _exit(seen.back().dataLength == 512 && seen.back().text.compare(0, 511, longLine, 0, 511) == 0 ? 0 : 2);
    }
    int waitStatus = 0;
    ASSERT_EQ(waitpid(child, &waitStatus, 0), child);
    ASSERT_TRUE(WIFEXITED(waitStatus));
    EXPECT_EQ(WEXITSTATUS(waitStatus), 0) << "1: nothing sent, 2: not the line cut at 511, 3: no limit";
#endif
}

TEST_F(LogMessageTest, ThresholdDecidesBeforeFormatting)
{
    struct Case {
        int threshold, level;
        bool sent;
    };
    const Case cases[] = {
        {kLogLevelUnset, kLogDebug, true}, {kLogWarning, kLogInfo, false},
        {kLogWarning, kLogWarning, true},  {kLogWarning, kLogCritical, true},
        {kLogDebug, kLogDebug, true},      {kLogCritical, kLogError, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("threshold " + std::to_string(c.threshold) + " level " + std::to_string(c.level));
        threshold = c.threshold;
        seen.clear();
        formatCount = 0;
        LogCounted(FakeHandler, c.level, "%W");
        EXPECT_EQ(seen.size(), c.sent ? 2u : 1u);
        EXPECT_EQ(seen[0].type, uint32_t(kEventTypeLevelQuery));
        EXPECT_EQ(formatCount > 0, c.sent);
    }
}

TEST_F(LogMessageTest, EmptyLineIsNotSent)
{
    LogMessage(0x470000, FakeHandler, kLogInfo, "%s", "");
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(LogMessageTest, NullHandlerLogsNothing)
{
    LogCounted(nullptr, kLogCritical, "%W");
    EXPECT_EQ(formatCount, 0);
}

}  // namespace
