// STUB: replaced by the event-bus work.
#include "core/dvrcore.h"
void dvrcore::WakeMailboxes(void*) {}
void dvrcore::RunHandlerThread(PluginEntry, uint32_t, void*, uint32_t) {}
void dvrcore::StopHandlerThreads() {}
