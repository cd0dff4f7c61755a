// The log branch of the core's event entry.
#include "log/log_filter.h"

#include "log/log_levels.h"
#include "log/log_sink.h"

LogRouting RouteLogLine(int threshold, int level)
{
    if (threshold < 0)
        return {true, level != kLogDebug};
    bool passes = !BelowThreshold(threshold, level);
    return {passes, passes};
}

bool PassLogLine(const LogLevels& levels, LogSink& sink, const _EventParmsIn& event)
{
    LogRouting routing = RouteLogLine(levels.LogLevelAt(DVR_SOURCE_INDEX(event.sourceId)), event.level);
    // A line without text is still routed like any other, so its fate does
    // not depend on whether the sender filled in data.
    if (routing.write && event.data != nullptr)
        sink.WriteLogLine(event.sourceId, event.level, static_cast<const char*>(event.data), event.dataLength);
    return routing.pass;
}
