// Shared pieces of the event-bus tests: plugin record lookups by position,
// and the core's options for a run that leaves a kept buffer behind.
#pragma once

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "core_process.h"

namespace dvrtest {

// Subscription masks of category 6 that a log line (type 0x01000002) matches:
// bits 25 and 1 in queued delivery, bits 23 and 1 in broadcast delivery.
inline const char kQueuedLogMask[] = "0x2000002";
inline const char kBroadcastLogMask[] = "0x800002";
// A broadcast of that type, for plugins subscribed with kBroadcastLogMask.
inline std::string BroadcastCommand(int tag, const std::string& label)
{
    return "broadcast flags=0x40 type=0x1000002 tag=" + std::to_string(tag) + " len=2 fill=g label=" + label;
}

// Position of the first record line that begins with `prefix` and contains
// `part`, or -1.
inline int LineIndex(const std::vector<std::string>& lines, const std::string& prefix,
                     const std::string& part = "")
{
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].compare(0, prefix.size(), prefix) == 0 && lines[i].find(part) != std::string::npos)
            return static_cast<int>(i);
    }
    return -1;
}

// Record lines that begin with `prefix` and contain `part`.
inline std::vector<std::string> LinesWith(const PluginRecord& record, const std::string& prefix,
                                          const std::string& part)
{
    std::vector<std::string> found;
    for (const std::string& line : record.LinesStartingWith(prefix)) {
        if (line.find(part) != std::string::npos)
            found.push_back(line);
    }
    return found;
}

// Record lines that begin with `prefix` and match `pattern` somewhere.
inline int CountMatching(const PluginRecord& record, const std::string& prefix, const std::string& pattern)
{
    const std::regex expression(pattern);
    int count = 0;
    for (const std::string& line : record.LinesStartingWith(prefix))
        count += std::regex_search(line, expression);
    return count;
}

// The value recorded for `label` ("" when there is none yet).
inline std::string ResultOf(const PluginRecord& record, const std::string& label)
{
    const auto lines = record.LinesStartingWith("result label=" + label + " ");
    return lines.empty() ? "" : Field(lines.back(), "value");
}

// Waits for the result of `label` and returns it ("" on time-out).
inline std::string WaitForResult(const PluginRecord& record, const std::string& label)
{
    return record.WaitForLine("result label=" + label + " ") ? ResultOf(record, label) : "";
}

// A buffer that a plugin keeps and never gives back is reported at the end
// and, by design, not freed: the leak checker must not fail the run for it.
inline CoreOptions KeptBufferOptions()
{
    CoreOptions options;
    const char* asan = std::getenv("ASAN_OPTIONS");
    options.env = {std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "detect_leaks=0"};
    return options;
}

}  // namespace dvrtest
