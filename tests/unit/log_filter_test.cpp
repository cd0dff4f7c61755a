// The log branch of the core's event entry: which lines the sink writes and
// which go on to the queue, by the source's threshold.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "plugins/plugin_records.h"
#include "recording_core.h"

namespace {

_EventParmsIn LogEvent(uint32_t sourceId, int level, const char* text)
{
    _EventParmsIn event = EventRecord(sourceId, kEventFlagLog, kEventTypeLogText | kEventTypeBit24);
    event.level = level;
    event.data = const_cast<char*>(text);
    event.dataLength = text ? uint32_t(std::char_traits<char>::length(text) + 1) : 0;
    return event;
}

struct FilterCase {
    int threshold, level;
    bool written, passed;
};

const FilterCase kFilterCases[] = {
    {kLogLevelUnset, kLogDebug, true, false},     {kLogLevelUnset, kLogInfo, true, true},
    {kLogLevelUnset, kLogCritical, true, true},   {kLogLevelUnset, 150, true, true},
    {kLogDebug, kLogDebug, true, true},           {kLogWarning, kLogInfo, false, false},
    {kLogWarning, kLogWarning, true, true},       {kLogWarning, kLogError, true, true},
    {kLogCritical, kLogError, false, false},      {kLogInfo, -5, false, false},
};

std::string Describe(const FilterCase& c)
{
    return "threshold " + std::to_string(c.threshold) + " level " + std::to_string(c.level);
}

TEST(LogFilter, ThresholdDecidesSinkAndQueue)
{
    dvrtest::RecordingCore core;
    for (const FilterCase& c : kFilterCases) {
        SCOPED_TRACE(Describe(c));
        core.ClearLines();
        core.logLevels[0x47].store(int8_t(c.threshold));
        EXPECT_EQ(core.PassLogLine(LogEvent(0x470000, c.level, "hello")), c.passed);
        const std::vector<dvrtest::LoggedLine> lines = core.Lines();
        ASSERT_EQ(lines.size(), c.written ? 1u : 0u);
        if (c.written) {
            EXPECT_EQ(lines[0].sourceId, 0x470000u);
            EXPECT_EQ(lines[0].level, c.level);
            EXPECT_EQ(lines[0].text, "hello");
            EXPECT_EQ(lines[0].maxLength, 6u);
        }
    }
}

TEST(LogFilter, LineWithoutTextIsRoutedButNotWritten)
{
    dvrtest::RecordingCore core;
    for (const FilterCase& c : kFilterCases) {
        SCOPED_TRACE(Describe(c));
        core.logLevels[0x47].store(int8_t(c.threshold));
        EXPECT_EQ(core.PassLogLine(LogEvent(0x470000, c.level, nullptr)), c.passed);
    }
    EXPECT_TRUE(core.Lines().empty());
}

TEST(LogFilter, SourcesBeyondTheLevelArrayHaveNoThreshold)
{
    dvrtest::RecordingCore core;
    for (auto& level : core.logLevels)
        level.store(kLogCritical);
    // Index 0xFF0 has no entry, so nothing filters its lines.
    EXPECT_FALSE(core.PassLogLine(LogEvent(0x0FF00000, kLogDebug, "debug")));
    EXPECT_TRUE(core.PassLogLine(LogEvent(0x0FF00000, kLogInfo, "info")));
    EXPECT_EQ(core.Lines().size(), 2u);
    EXPECT_EQ(core.LogLevelAt(254), kLogCritical);
    EXPECT_EQ(core.LogLevelAt(255), kLogLevelUnset);
    EXPECT_EQ(core.DefaultLogLevelAt(255), kLogLevelUnset);
}

TEST(LogFilter, SourceSharingAnIndexSharesTheThreshold)
{
    dvrtest::RecordingCore core;
    core.logLevels[0].store(kLogWarning);
    // 0x00001234 has index 0, the core's.
    EXPECT_FALSE(core.PassLogLine(LogEvent(0x00001234, kLogInfo, "quiet")));
    EXPECT_TRUE(core.PassLogLine(LogEvent(kCoreSourceId, kLogError, "loud")));
    const std::vector<dvrtest::LoggedLine> lines = core.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "loud");
}

TEST(LogSources, UnknownSourceIsQuestionMark)
{
    dvrtest::RecordingCore core;
    EXPECT_EQ(core.sourceNames.Name(0x470000), "?");
    core.sourceNames.Set(0x470000, "recorder");
    EXPECT_EQ(core.sourceNames.Name(0x470000), "recorder");
    EXPECT_EQ(core.sourceNames.Name(0x480000), "?");
}

TEST(LogSources, NamesAreReadWhileTheLoaderAddsThem)
{
    // The loader enters names while plugin threads already log; the thread
    // sanitizer build shows a race here.
    dvrtest::RecordingCore core;
    std::thread loader([&] {
        for (uint32_t i = 1; i < 200; ++i)
            core.sourceNames.Set(i << 16, "plugin" + std::to_string(i));
    });
    for (int round = 0; round < 2000; ++round)
        core.sourceNames.Name(uint32_t(round % 200) << 16);
    loader.join();
    EXPECT_EQ(core.sourceNames.Name(199u << 16), "plugin199");
}

}  // namespace
