// The core's log as the event bus sees it: forwards to the core's levels,
// its log filter and its application of a level document.
#include "core/dvrcore.h"

int8_t dvrcore::CoreEventLog::LevelAt(uint32_t index) const { return core_.LogLevelAt(index); }

bool dvrcore::CoreEventLog::PassLogLine(const _EventParmsIn& event) { return core_.PassLogLine(event); }

void dvrcore::CoreEventLog::ApplyLevelDocument(const std::string& text) { core_.ApplyLogLevelDocument(text); }
