// The core's buffer-holder registry and its report, at exit, of the buffers
// that plugins never gave back.
#include "core/dvrcore.h"
#include "log/core_log.h"
#include "plugins/buffer_holders.h"

void dvrcore::AddBufferHolder(void* address, uint32_t holder) { bufferHolders.Add(address, holder); }

bool dvrcore::RemoveBufferHolder(void* address, uint32_t holder) { return bufferHolders.Remove(address, holder); }

// The buffers are not freed: a plugin may still use them, and by now the
// process is about to end anyway.
void dvrcore::ReportLeakedBuffers()
{
    for (const auto& entry : bufferHolders.TakeAll())
        CoreLog(kLogDebug, "%s", LeakReportLine(entry.first, entry.second).c_str());
}
