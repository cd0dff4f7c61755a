// STUB: replaced by the status-documents work.
#include "core/dvrcore.h"
void dvrcore::WritePluginsDocument() {}
void dvrcore::WriteCoreDocument() {}
