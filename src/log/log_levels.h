// The level arrays of the log: the threshold of each source (logLevels) and
// the level each plugin reported at Load (defaultLogLevels), one slot per
// source index (0 is the core's own, 255 and up have none). Every entry is
// one atomic byte, read and written from any thread without a lock: a level
// query and the filter read them on every log call.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "dvrcore/plugin.h"

class LogLevels {
public:
    LogLevels();  // every entry of both arrays kLogLevelUnset
    LogLevels(const LogLevels&) = delete;
    LogLevels& operator=(const LogLevels&) = delete;

    // Any thread: the entry of source `index`; -1 for index >= kLogLevelSlots.
    int8_t LogLevelAt(uint32_t index) const
    {
        return index < kLogLevelSlots ? logLevels[index].load() : int8_t(kLogLevelUnset);
    }
    int8_t DefaultLogLevelAt(uint32_t index) const
    {
        return index < kLogLevelSlots ? defaultLogLevels[index].load() : int8_t(kLogLevelUnset);
    }
    // Sets the level of source `index`; true when the entry changed (never
    // for index >= kLogLevelSlots, which has no entry).
    bool SetLogLevel(uint32_t index, int8_t level);
    // A plugin's default level from its Load reply (log/default_levels.h).
    void ApplyDefaultLogLevel(uint32_t index, int32_t level);
    // The levels that a configuration document's text carries: only a
    // well-formed document marked Delta="1" sets any. True when it changed
    // an entry, which the caller then saves.
    bool ApplyLevelDocument(const std::string& text);

    std::atomic<int8_t> logLevels[kLogLevelSlots];
    std::atomic<int8_t> defaultLogLevels[kLogLevelSlots];
};
