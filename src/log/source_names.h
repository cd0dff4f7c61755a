// The display name of each log source, by source ID. The sink reads names
// on every thread that logs while the loader still adds them, so the map
// keeps its own lock; entries are never removed.
#pragma once

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>

class SourceNames {
public:
    // The name of `sourceId`, "?" for a source without one. Any thread.
    std::string Name(uint32_t sourceId) const;
    // Names `sourceId`, replacing any earlier name. Any thread.
    void Set(uint32_t sourceId, const std::string& name);
    // True when `sourceId` has a name (a plugin with that ID is loaded, or
    // it is the core's own). Any thread.
    bool Has(uint32_t sourceId) const;

private:
    mutable std::shared_mutex mutex;  // shared for reads: every log line reads a name
    std::map<uint32_t, std::string> names;
};
