// STUB: replaced by the plugin-management work.
#include "core/dvrcore.h"
void dvrcore::OpenPlugins() {}
void dvrcore::StartReaders() {}
void dvrcore::StartAsyncReader(PLUGININFO&) {}
void dvrcore::ClosePlugins() {}
void dvrcore::UnloadPlugins() { plugins.clear(); }
