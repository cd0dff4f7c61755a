// The two level arrays of the log: every write of an entry goes through
// these operations.
#include "log/log_levels.h"

#include "log/default_levels.h"

LogLevels::LogLevels()
{
    for (auto& level : logLevels)
        level.store(kLogLevelUnset);
    for (auto& level : defaultLogLevels)
        level.store(kLogLevelUnset);
}

bool LogLevels::SetLogLevel(uint32_t index, int8_t level)
{
    if (index >= kLogLevelSlots || logLevels[index].load() == level)
        return false;
    logLevels[index].store(level);
    return true;
}

void LogLevels::ApplyDefaultLogLevel(uint32_t index, int32_t level)
{
    RecordDefaultLogLevel(logLevels, defaultLogLevels, index, level);
}
