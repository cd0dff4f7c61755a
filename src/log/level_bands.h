// The five standard log levels as people see them: a name and a console
// colour for each band of 25, shared by the console, the fault reports and
// the plugin inspector so that all three show a level alike.
#pragma once

#include "dvrcore/plugin.h"

struct LevelBand {
    const char* name;
    int colour;  // ANSI foreground colour number (escape "\033[3<colour>m")
};

// By level / 25: debug magenta, info green, warning yellow, error and
// critical red.
constexpr LevelBand kLevelBands[] = {
    {"debug", 5}, {"info", 2}, {"warning", 3}, {"error", 1}, {"critical", 1}};

// The colour of the source name that follows the time on a coloured line.
constexpr int kSourceNameColour = 6;  // cyan

// True for kLogDebug to kLogCritical: only these levels have a band.
constexpr bool HasLevelBand(int level) { return level >= kLogDebug && level <= kLogCritical; }

// The band of `level`; only for a level for which HasLevelBand holds.
constexpr const LevelBand& LevelBandOf(int level) { return kLevelBands[level / 25]; }
