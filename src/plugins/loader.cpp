// STUB: replaced by the plugin-management work.
#include "core/dvrcore.h"
bool dvrcore::LoadPlugins() { return false; }
void dvrcore::ProvideWorkerThread(PLUGININFO&) {}
