// STUB: replaced by the configuration work.
#include "core/dvrcore.h"
void dvrcore::ReadConfiguration() {}
