// STUB: replaced by the event-bus work.
#include "core/dvrcore.h"
void dvrcore::RunMainLoop()
{
    std::unique_lock<std::mutex> lock(coreMutex);
    coreCondition.wait(lock, [this] { return stopRequested.load(); });
}
void dvrcore::SendDocument(const TiXmlDocument&, uint32_t) {}
void dvrcore::ApplyLogLevelDocument(const std::string&) {}
