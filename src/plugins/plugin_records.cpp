#include "plugins/plugin_records.h"

#include <cstring>

namespace {

template <typename Record>
Record Zeroed(uint32_t version)
{
    Record record;
    std::memset(&record, 0, sizeof record);
    record.size = sizeof record;
    record.version = version;
    return record;
}

constexpr uint32_t kArgSizeWithoutBuffer = 8;
constexpr uint32_t kIoctlReplySize = 8;

}  // namespace

_LoadParmsIn LoadRequest(void* core, EventFunc eventFunc)
{
    auto in = Zeroed<_LoadParmsIn>(3);
    in.coreHandle = core;
    in.eventFunc = eventFunc;
    return in;
}

_LoadParmsOut LoadReply() { return Zeroed<_LoadParmsOut>(2); }
_OpenParmsIn OpenRequest() { return Zeroed<_OpenParmsIn>(1); }
_OpenParmsOut OpenReply() { return Zeroed<_OpenParmsOut>(1); }
_CloseParmsIn CloseRequest() { return Zeroed<_CloseParmsIn>(1); }
_CloseParmsOut CloseReply() { return Zeroed<_CloseParmsOut>(1); }
_UnloadParmsIn UnloadRequest() { return Zeroed<_UnloadParmsIn>(1); }
_UnloadParmsOut UnloadReply() { return Zeroed<_UnloadParmsOut>(1); }

_IoctlParmsIn WorkerIoctlRequest()
{
    auto in = Zeroed<_IoctlParmsIn>(1);
    in.code = kIoctlWorkerThread;
    in.argSize = kArgSizeWithoutBuffer;
    in.argVersion = 1;
    return in;
}

_IoctlParmsOut WorkerIoctlReply()
{
    auto out = Zeroed<_IoctlParmsOut>(1);
    out.code = kIoctlWorkerThread;
    out.replySize = kIoctlReplySize;
    out.replyVersion = 1;
    return out;
}

_ReadParmsIn ReaderReadRequest()
{
    auto in = Zeroed<_ReadParmsIn>(1);
    in.reserved12 = 1;
    return in;
}

_ReadParmsOut ReaderReadReply() { return Zeroed<_ReadParmsOut>(1); }
