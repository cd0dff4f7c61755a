/*
 * Builds the records for the Load, Open, Close and Unload calls and for the worker and reader
 * threads. Each builder starts from a blank record that already carries its size and version, then
 * sets only the fields its call needs.
 */
#include "plugins/plugin_records.h"

_LoadParmsIn LoadRequest(void* core, EventFunc eventFunc)
{
    // Load's request is version 3 and its reply version 2; the other records here keep the default
    // of 1.
    auto in = BlankRecord<_LoadParmsIn>(3);
    in.coreHandle = core;
    in.eventFunc = eventFunc;
    return in;
}

_LoadParmsOut LoadReply() { return BlankRecord<_LoadParmsOut>(2); }
_OpenParmsIn OpenRequest() { return BlankRecord<_OpenParmsIn>(); }
_OpenParmsOut OpenReply() { return BlankRecord<_OpenParmsOut>(); }
_CloseParmsIn CloseRequest() { return BlankRecord<_CloseParmsIn>(); }
_CloseParmsOut CloseReply() { return BlankRecord<_CloseParmsOut>(); }
_UnloadParmsIn UnloadRequest() { return BlankRecord<_UnloadParmsIn>(); }
_UnloadParmsOut UnloadReply() { return BlankRecord<_UnloadParmsOut>(); }

_IoctlParmsIn WorkerIoctlRequest()
{
    auto in = BlankRecord<_IoctlParmsIn>();
    in.code = kIoctlWorkerThread;
    in.argSize = kIoctlArgSizeWithoutBuffer;
    in.argVersion = 1;
    return in;
}

_IoctlParmsOut WorkerIoctlReply() { return BufferIoctlReply(kIoctlWorkerThread); }

_ReadParmsIn ReaderReadRequest()
{
    auto in = BlankRecord<_ReadParmsIn>();
    in.reserved12 = 1;
    return in;
}

_ReadParmsOut ReaderReadReply() { return BlankRecord<_ReadParmsOut>(); }
