// Broadcasts and the handler threads that deliver them (their state is the
// HandlerThreads table, events/handler_threads.h).
#pragma once

#include <cstdint>

#include "dvrcore/plugin.h"

struct PluginListView;
class HandlerThreads;

// Starts one detached handler thread per read-enabled plugin of `pluginList`
// that the event matches, counted in `handlers`. Returns kEventOk, or
// kEventRefused once the close pass is over (HandlerThreads::StopAndWait; no
// thread is started then). The refusal is decided
// before any thread is started, so the stop never cuts a broadcast in two.
// kEventNoMemory when the thread of some plugin could not be started: that
// plugin misses the broadcast (a line names it), the others get it.
int BroadcastEvent(HandlerThreads& handlers, const PluginListView& pluginList, const _EventParmsIn& event);
