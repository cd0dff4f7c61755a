// The core's own log lines: LogMessage with the core's source and entry.
#pragma once

#include "dvrcore/plugin_log.h"

extern "C" int CoreEventEntry(_EventParmsIn* in, _EventParmsOut* out);

#define CoreLog(level, ...) LogMessage(kCoreSourceId, CoreEventEntry, (level), __VA_ARGS__)
