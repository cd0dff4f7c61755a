// The report, at exit, of the buffers that plugins never gave back.
#include "log/core_log.h"
#include "plugins/buffer_holders.h"

// The buffers are not freed: a plugin may still use them, and by now the
// process is about to end anyway.
void LogLeakedBuffers(BufferHolders& holders)
{
    for (const auto& entry : holders.TakeAll())
        CoreLog(kLogDebug, "%s", LeakReportLine(entry.first, entry.second).c_str());
}
