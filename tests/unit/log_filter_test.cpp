// The log branch of the core's event entry: which lines the sink writes and
// which go on to the queue, by the source's threshold.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "log/log_filter.h"
#include "log/log_levels.h"
#include "log/log_sink.h"
#include "log/source_names.h"
#include "plugins/plugin_records.h"

namespace {

struct WrittenLine {
    uint32_t sourceId;
    int level;
    std::string text;    // up to the NUL or maxLength, whichever comes first
    uint32_t maxLength;  // as the filter passed it to the sink
};

// The filter with its own level arrays and a sink that keeps what it is given.
class FilterUnderTest final : public LogSink {
public:
    void WriteLogLine(uint32_t sourceId, int level, const char* text, uint32_t maxLength) override
    {
        lines.push_back({sourceId, level, std::string(text, strnlen(text, maxLength)), maxLength});
    }
    bool PassLogLine(const _EventParmsIn& event) { return ::PassLogLine(levels, *this, event); }

    LogLevels levels;
    std::vector<WrittenLine> lines;
};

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
    FilterUnderTest filter;
    for (const FilterCase& c : kFilterCases) {
        SCOPED_TRACE(Describe(c));
        filter.lines.clear();
        filter.levels.logLevels[0x47].store(int8_t(c.threshold));
        EXPECT_EQ(filter.PassLogLine(LogEvent(0x470000, c.level, "hello")), c.passed);
        const std::vector<WrittenLine>& lines = filter.lines;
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
    FilterUnderTest filter;
    for (const FilterCase& c : kFilterCases) {
        SCOPED_TRACE(Describe(c));
        filter.levels.logLevels[0x47].store(int8_t(c.threshold));
        EXPECT_EQ(filter.PassLogLine(LogEvent(0x470000, c.level, nullptr)), c.passed);
    }
    EXPECT_TRUE(filter.lines.empty());
}

TEST(LogFilter, SourcesBeyondTheLevelArrayHaveNoThreshold)
{
    FilterUnderTest filter;
    for (auto& level : filter.levels.logLevels)
        level.store(kLogCritical);
    // Index 0xFF0 has no entry, so nothing filters its lines.
    EXPECT_FALSE(filter.PassLogLine(LogEvent(0x0FF00000, kLogDebug, "debug")));
    EXPECT_TRUE(filter.PassLogLine(LogEvent(0x0FF00000, kLogInfo, "info")));
    EXPECT_EQ(filter.lines.size(), 2u);
    EXPECT_EQ(filter.levels.LogLevelAt(254), kLogCritical);
    EXPECT_EQ(filter.levels.LogLevelAt(255), kLogLevelUnset);
    EXPECT_EQ(filter.levels.DefaultLogLevelAt(255), kLogLevelUnset);
}

TEST(LogFilter, SourceSharingAnIndexSharesTheThreshold)
{
    FilterUnderTest filter;
    filter.levels.logLevels[0].store(kLogWarning);
    // 0x00001234 has index 0, the core's.
    EXPECT_FALSE(filter.PassLogLine(LogEvent(0x00001234, kLogInfo, "quiet")));
    EXPECT_TRUE(filter.PassLogLine(LogEvent(kCoreSourceId, kLogError, "loud")));
    const std::vector<WrittenLine>& lines = filter.lines;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "loud");
}

TEST(LogSources, UnknownSourceIsQuestionMark)
{
    SourceNames names;
    EXPECT_EQ(names.Name(0x470000), "?");
    names.Set(0x470000, "recorder");
    EXPECT_EQ(names.Name(0x470000), "recorder");
    EXPECT_EQ(names.Name(0x480000), "?");
}

TEST(LogSources, NamesAreReadWhileTheLoaderAddsThem)
{
    // The loader enters names while plugin threads already log; the thread
    // sanitizer build shows a race here.
    SourceNames names;
    std::thread loader([&] {
        for (uint32_t i = 1; i < 200; ++i)
            names.Set(i << 16, "plugin" + std::to_string(i));
    });
    for (int round = 0; round < 2000; ++round)
        names.Name(uint32_t(round % 200) << 16);
    loader.join();
    EXPECT_EQ(names.Name(199u << 16), "plugin199");
}

}  // namespace
