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

constexpr uint32_t kArgSizeWithBuffer = 16;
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

_IoctlParmsIn IoctlRequest(uint32_t code, const void* data, uint32_t dataLength)
{
    auto in = Zeroed<_IoctlParmsIn>(1);
    in.code = code;
    in.argVersion = 1;
    if (data != nullptr) {
        in.argSize = kArgSizeWithBuffer;
        in.dataLength = dataLength;
        in.data = const_cast<void*>(data);
    } else {
        in.argSize = kArgSizeWithoutBuffer;
    }
    return in;
}

_IoctlParmsOut IoctlReply(uint32_t code)
{
    auto out = Zeroed<_IoctlParmsOut>(1);
    out.code = code;
    out.replySize = kIoctlReplySize;
    out.replyVersion = 1;
    return out;
}

_ReadParmsIn ReadRequest(void* data, uint32_t dataLength, uint32_t tag)
{
    auto in = Zeroed<_ReadParmsIn>(1);
    in.reserved12 = 1;
    in.dataLength = dataLength;
    in.data = data;
    in.tag = tag;
    return in;
}

_ReadParmsOut ReadReply() { return Zeroed<_ReadParmsOut>(1); }
