// Shared pieces of the test kit's own tests and of the example plugins'
// unit tests: a kit that cleans up after itself, one hosted and opened,
// and the kit's records as strings.
#pragma once

#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dvrcore/plugin_sdk.h"
#include "dvrcore/testkit.h"

namespace dvrtest {

using Kit = dvrkit::Guard;

inline std::string ExamplePlugin(const std::string& name) { return std::string(DVR_EXAMPLES_DIR) + "/" + name + ".so"; }

// A kit with the library at `path` loaded and, with `open`, opened. Any
// refusal fails the test and leaves a kit without a plugin.
inline Kit HostedKit(const std::string& path, bool open = true)
{
    Kit kit(DvrKitCreate());
    EXPECT_NE(kit, nullptr) << "another kit is still alive";
    if (kit == nullptr)
        return kit;
    EXPECT_EQ(DvrKitOpenLibrary(kit.get(), path.c_str()), 0) << DvrKitMessage(kit.get());
    EXPECT_EQ(DvrKitLoad(kit.get()), 0) << DvrKitMessage(kit.get());
    if (open) {
        EXPECT_EQ(DvrKitOpen(kit.get()), 0);
    }
    return kit;
}

inline std::vector<std::string> LogLines(DvrKit* kit)
{
    std::vector<std::string> lines;
    for (size_t i = 0; i < DvrKitLogCount(kit); ++i)
        lines.emplace_back(DvrKitLogLine(kit, i, nullptr));
    return lines;
}

inline std::vector<std::string> Reports(DvrKit* kit)
{
    std::vector<std::string> lines;
    for (size_t i = 0; i < DvrKitReportCount(kit); ++i)
        lines.emplace_back(DvrKitReport(kit, i));
    return lines;
}

// The text of the next log line that matches `pattern`, waiting up to 5 s
// for each line; "" when none came.
inline std::string NextLogLine(DvrKit* kit, const std::string& pattern)
{
    const std::regex wanted(pattern);
    while (const DvrKitEvent* event = DvrKitNextEvent(kit, kEventFlagLog, kEventTypeLogText, 5000)) {
        std::string text = event->data != nullptr ? static_cast<const char*>(event->data) : "";
        if (std::regex_search(text, wanted))
            return text;
    }
    return "";
}

// A log line of `sourceId` as the core queues it: text with its NUL.
inline _EventParmsIn LogLineEvent(uint32_t sourceId, int level, const char* text)
{
    _EventParmsIn event;
    InitEvent(&event, sourceId, kEventFlagLog, kEventTypeLogText | kEventTypeBit24);
    event.level = level;
    event.data = const_cast<char*>(text);
    event.dataLength = static_cast<uint32_t>(std::char_traits<char>::length(text) + 1);
    return event;
}

}  // namespace dvrtest

namespace dvrtest {

inline std::string ReadText(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    std::string text;
    if (file == nullptr)
        return text;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    std::fclose(file);
    return text;
}

}  // namespace dvrtest
