// The log branch of the core's event entry.
#include "log/log_filter.h"

#include "core/dvrcore.h"

LogRouting RouteLogLine(int threshold, int level)
{
    if (threshold < 0)
        return {true, level != kLogDebug};
    bool passes = level >= threshold;
    return {passes, passes};
}

bool dvrcore::PassLogLine(const _EventParmsIn& event)
{
    int threshold = LogLevelAt(DVR_SOURCE_INDEX(event.sourceId));
    LogRouting routing = RouteLogLine(threshold, event.level);
    // A line without text is still routed like any other, so its fate does
    // not depend on whether the sender filled in data.
    if (routing.write && event.data != nullptr)
        WriteLogLine(event.sourceId, event.level, static_cast<const char*>(event.data), event.dataLength);
    return routing.pass;
}
