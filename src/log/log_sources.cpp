// The two level arrays of the log: every read and write of an entry by the
// core goes through these operations.
#include "core/dvrcore.h"
#include "plugins/default_levels.h"

int8_t dvrcore::LogLevelAt(uint32_t index) const
{
    return index < kLogLevelSlots ? logLevels[index].load() : int8_t(kLogLevelUnset);
}

int8_t dvrcore::DefaultLogLevelAt(uint32_t index) const
{
    return index < kLogLevelSlots ? defaultLogLevels[index].load() : int8_t(kLogLevelUnset);
}

bool dvrcore::SetLogLevel(uint32_t index, int8_t level)
{
    if (index >= kLogLevelSlots || logLevels[index].load() == level)
        return false;
    logLevels[index].store(level);
    return true;
}

void dvrcore::ApplyDefaultLogLevel(uint32_t index, int32_t level)
{
    RecordDefaultLogLevel(logLevels, defaultLogLevels, index, level);
}
