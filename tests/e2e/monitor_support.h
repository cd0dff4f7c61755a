// Shared pieces of the monitoring tests: a test plugin that receives the
// memory status documents and sends stream events on command.
#pragma once

#include <string>
#include <vector>

#include "core_process.h"
#include "event_support.h"

namespace dvrtest {

inline const char kLowMemory[] = "available system memory is low, throttling video";
inline const char kMemoryOk[] = "available system memory ok, not throttling video";

// Subscribed to category 2 for the core's documents (type 0x01000010 gives
// the queued selector 0x02000010); the worker thread runs commands.
inline const char kStatusWatcherConfig[] = "id=0x10000\nmask2=0x2000010\nwrite=1\nworker=1\n";

// The Throttling values of the memory status documents the plugin received,
// in order of arrival.
inline std::vector<std::string> ThrottlingDocuments(const PluginRecord& record)
{
    std::vector<std::string> values;
    for (const std::string& line : record.LinesStartingWith("write ")) {
        if (Field(line, "flags") != "0x4")
            continue;
        const std::string text = Field(line, "text");
        const std::string key = "Throttling=\"";
        const size_t at = text.find(key);
        values.push_back(at == std::string::npos ? "?" : text.substr(at + key.size(), 1));
    }
    return values;
}

// Waits until the plugin has received `count` memory status documents.
inline bool WaitForDocuments(const PluginRecord& record, size_t count, Millis timeout = 15s)
{
    return WaitUntil([&] { return ThrottlingDocuments(record).size() >= count; }, timeout, 10ms);
}

// Has the plugin's command thread run `actions`, the last of which records
// `label`, and returns the recorded value ("" on time-out).
inline std::string RunLabelled(const std::string& plugin, const std::string& actions, const std::string& label)
{
    SendPluginCommand(plugin, actions);
    return WaitForResult(PluginRecord(plugin), label);
}

// One stream event that (re)starts its stream: 0 when admitted, 5 while
// video is throttled.
inline std::string StreamEvent(const std::string& plugin, const std::string& label, const std::string& before = "")
{
    return RunLabelled(plugin, before + "event src=0x10000 flags=0x1 type=0x1000000 start=1 label=" + label, label);
}

}  // namespace dvrtest
