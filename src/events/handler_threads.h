// Broadcasts and the handler threads that deliver them (their state is the
// core's HandlerThreads table, events/handler_table.h).
#pragma once

#include <cstdint>

#include "dvrcore/plugin.h"

class dvrcore;

// Starts one detached handler thread per read-enabled plugin that the event
// matches. Returns kEventOk, or kEventRefused once the close pass is over
// (StopHandlerThreads; no thread is started then). The refusal is decided
// before any thread is started, so the stop never cuts a broadcast in two.
// kEventNoMemory when the thread of some plugin could not be started: that
// plugin misses the broadcast (a line names it), the others get it.
int BroadcastEvent(dvrcore& core, const _EventParmsIn& event);
