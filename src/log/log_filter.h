// Where a log line goes, decided by its source's threshold.
#pragma once

#include "dvrcore/plugin.h"

#include "log/log_levels.h"

class LogSink;

struct LogRouting {
    bool write;  // to the core's sink (console, syslog)
    bool pass;   // on to the event queue and the plugins that keep logs
};

// A line below its source's threshold (none when negative) goes nowhere.
inline bool BelowThreshold(int threshold, int level) { return threshold >= 0 && level < threshold; }

// With no threshold (negative) every line is written and all but debug lines
// are passed on; with a threshold a line at or above it goes both ways and a
// line below it goes nowhere.
LogRouting RouteLogLine(int threshold, int level);

// The log branch of the core's event entry, on the caller's thread with no
// lock held: routes a log event by its source's entry in `levels`, writes it
// to `sink` when it goes there and has text; true when it goes on to the
// queue.
bool PassLogLine(const LogLevels& levels, LogSink& sink, const _EventParmsIn& event);

// True when the source's threshold in `levels` filters `event` out: the line
// goes nowhere (RouteLogLine's "below it"). Inline, for the event entry to
// test before it calls PassLogLine: most log calls end here, and they must
// cost no more than the level query, which is answered inline too.
inline bool FilteredOut(const LogLevels& levels, const _EventParmsIn& event)
{
    return BelowThreshold(levels.LogLevelAt(DVR_SOURCE_INDEX(event.sourceId)), event.level);
}
