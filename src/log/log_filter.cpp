// The log branch of the core's event entry.
#include "log/log_filter.h"

#include "log/log_levels.h"
#include "log/log_sink.h"

namespace {

// A line below its source's threshold goes nowhere.
bool BelowThreshold(int threshold, int level) { return threshold >= 0 && level < threshold; }

// Out of line, so that the filtered-out path saves no registers.
__attribute__((noinline)) bool RouteLine(LogSink& sink, int threshold, const _EventParmsIn& event)
{
    LogRouting routing = RouteLogLine(threshold, event.level);
    // A line without text is still routed like any other, so its fate does
    // not depend on whether the sender filled in data.
    if (routing.write && event.data != nullptr)
        sink.WriteLogLine(event.sourceId, event.level, static_cast<const char*>(event.data), event.dataLength);
    return routing.pass;
}

}  // namespace

LogRouting RouteLogLine(int threshold, int level)
{
    if (threshold < 0)
        return {true, level != kLogDebug};
    bool passes = !BelowThreshold(threshold, level);
    return {passes, passes};
}

bool PassLogLine(const LogLevels& levels, LogSink& sink, const _EventParmsIn& event)
{
    // The threshold read in place (LogLevelAt is inline): most lines that
    // come here are filtered out, and end after one call, as the level
    // query does, before the routing is worked out.
    const int threshold = levels.LogLevelAt(DVR_SOURCE_INDEX(event.sourceId));
    if (BelowThreshold(threshold, event.level))
        return false;
    return RouteLine(sink, threshold, event);
}
