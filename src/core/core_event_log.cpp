// The core's answer to the event bus's one question of its owner: a
// configuration document's levels, applied and saved.
#include "core/dvrcore.h"

void dvrcore::CoreEventLog::ApplyLevelDocument(const std::string& text) { core_.ApplyLogLevelDocument(text); }
