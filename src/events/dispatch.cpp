// STUB: replaced by the event-bus work. Only the log branch, minimal.
#include "core/dvrcore.h"
int dvrcore::PluginEvent(_EventParmsIn* in, _EventParmsOut* out)
{
    if (in->sourceId != 0 && (in->flags & kEventFlagLog)) {
        if (in->type & kEventTypeLogText) {
            PassLogLine(*in);
        } else if (in->type & kEventTypeLevelQuery) {
            out->result = LogLevelAt(DVR_SOURCE_INDEX(in->sourceId));
        }
    }
    return 0;
}
