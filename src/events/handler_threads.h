// Broadcasts and the handler threads that deliver them, and the tag rules
// that tie a handler thread's replies to its one-buffer mailbox.
#pragma once

#include <cstdint>

#include "dvrcore/plugin.h"

class dvrcore;

// Starts one detached handler thread per read-enabled plugin that the event
// matches. Returns kEventOk, or kEventRefused once the close pass is over
// (StopHandlerThreads; no thread is started then). The refusal is decided
// before any thread is started: a broadcast reaches all or none.
int BroadcastEvent(dvrcore& core, const _EventParmsIn& event);

// The tag rules of a queued event with a non-zero tag: refused when the tag
// is blocked or the caller is no handler thread; otherwise `copy` (if any)
// takes the caller's mailbox slot, waiting until the slot is free. Returns
// kEventOk or kEventRefused (also when the stop gives up the wait).
int ClaimMailbox(dvrcore& core, uint32_t tag, void* copy);
