// Per-source state of the log: display names and the two level arrays.
#include "core/dvrcore.h"

std::string dvrcore::SourceName(uint32_t sourceId)
{
    // The loader adds names while plugins (and their threads) already log.
    std::shared_lock<std::shared_mutex> lock(sourceNamesLock);
    auto it = sourceNames.find(sourceId);
    return it == sourceNames.end() ? "?" : it->second;
}

void dvrcore::SetSourceName(uint32_t sourceId, const std::string& name)
{
    std::unique_lock<std::shared_mutex> lock(sourceNamesLock);
    sourceNames[sourceId] = name;
}

int8_t dvrcore::LogLevelAt(uint32_t index) const
{
    return index < kLogLevelSlots ? logLevels[index].load() : int8_t(kLogLevelUnset);
}

int8_t dvrcore::DefaultLogLevelAt(uint32_t index) const
{
    return index < kLogLevelSlots ? defaultLogLevels[index].load() : int8_t(kLogLevelUnset);
}
