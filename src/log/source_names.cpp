/*
 * Keeps the names in one map behind a reader-writer lock: lookups share it, Set holds it alone.
 */
#include "log/source_names.h"

#include <mutex>

std::string SourceNames::Name(uint32_t sourceId) const
{
    std::shared_lock<std::shared_mutex> lock(mutex);
    auto it = names.find(sourceId);
    // Returns a copy, so a later Set cannot change it.
    return it == names.end() ? "?" : it->second;
}

void SourceNames::Set(uint32_t sourceId, const std::string& name)
{
    std::unique_lock<std::shared_mutex> lock(mutex);
    names[sourceId] = name;
}

bool SourceNames::Has(uint32_t sourceId) const
{
    std::shared_lock<std::shared_mutex> lock(mutex);
    return names.count(sourceId) != 0;
}
