// The log level a plugin reports at Load, recorded in the level arrays.
#pragma once

#include <atomic>
#include <cstdint>

#include "dvrcore/plugin.h"

using LogLevelArray = std::atomic<int8_t>[kLogLevelSlots];

// Records `level` (1 to 100 or -1; 0 means none) for source `index` in
// `defaults`, and in `levels` too unless a level is already set there (one
// from core.xml wins). Out-of-range levels and indexes without a slot
// (255 and up) change nothing.
void RecordDefaultLogLevel(LogLevelArray& levels, LogLevelArray& defaults, uint32_t index, int32_t level);
