// The request and reply records the core prepares for each plugin entry
// point. Every field not set here is zero, padding included, so a plugin
// never sees stale stack bytes.
#pragma once

#include <cstdint>

#include "dvrcore/plugin.h"

_LoadParmsIn LoadRequest(void* core, EventFunc eventFunc);
_LoadParmsOut LoadReply();
_OpenParmsIn OpenRequest();
_OpenParmsOut OpenReply();
_CloseParmsIn CloseRequest();
_CloseParmsOut CloseReply();
_UnloadParmsIn UnloadRequest();
_UnloadParmsOut UnloadReply();

// The worker thread's whole body: IOCTL kIoctlWorkerThread, no buffer.
_IoctlParmsIn WorkerIoctlRequest();
_IoctlParmsOut WorkerIoctlReply();

// The reader thread's one Read: no buffer, no tag.
_ReadParmsIn ReaderReadRequest();
_ReadParmsOut ReaderReadReply();
