// STUB: replaced by the logging work.
#include "core/dvrcore.h"
bool dvrcore::PassLogLine(const _EventParmsIn& e)
{
    WriteLogLine(e.sourceId, e.level, static_cast<const char*>(e.data), e.dataLength);
    return e.level != kLogDebug;
}
