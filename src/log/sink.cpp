// STUB: replaced by the logging work.
#include <cstdio>
#include "core/dvrcore.h"
void dvrcore::WriteLogLine(uint32_t sourceId, int level, const char* text, uint32_t maxLength)
{
    // The precision stops the output after maxLength bytes or at the first NUL, so the text needs
    // no terminator within that length.
    if (text) std::printf("%s %.*s\n", SourceName(sourceId).c_str(), (int)maxLength, text);
    std::fflush(stdout);
}
std::string dvrcore::SourceName(uint32_t id)
{
    // Shared, so threads that log at once look names up together; the name is copied out before
    // the lock goes.
    std::shared_lock<std::shared_mutex> lock(sourceNamesLock);
    auto it = sourceNames.find(id);
    return it == sourceNames.end() ? "?" : it->second;
}
void dvrcore::SetSourceName(uint32_t id, const std::string& name)
{
    std::unique_lock<std::shared_mutex> lock(sourceNamesLock);
    sourceNames[id] = name;
}
int8_t dvrcore::LogLevelAt(uint32_t i) const { return i < kLogLevelSlots ? logLevels[i].load() : -1; }
int8_t dvrcore::DefaultLogLevelAt(uint32_t i) const { return i < kLogLevelSlots ? defaultLogLevels[i].load() : -1; }
