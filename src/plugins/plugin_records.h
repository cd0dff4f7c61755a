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

// argSize counts the 32-bit argument record: 16 with a buffer, 8 without.
_IoctlParmsIn IoctlRequest(uint32_t code, const void* data = nullptr, uint32_t dataLength = 0);
_IoctlParmsOut IoctlReply(uint32_t code);

// The reader thread passes no buffer; a broadcast passes the core's copy.
_ReadParmsIn ReadRequest(void* data = nullptr, uint32_t dataLength = 0, uint32_t tag = 0);
_ReadParmsOut ReadReply();
