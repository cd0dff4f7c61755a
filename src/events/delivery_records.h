// The records with which the core hands events to plugins: Write for queued
// events, IOCTL code 2 for configuration documents, Read for broadcasts, and
// the event record of the core's own documents. Each is zeroed apart from
// the fields named here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dvrcore/plugin.h"

// Write's record: its head followed by the queued record's fields from
// dataLength on, copied in one piece (the layouts agree byte for byte).
inline _WriteParmsIn WriteRecordFor(const _EventParmsIn& event)
{
    _WriteParmsIn in{};
    in.size = sizeof(in);
    in.version = 1;
    std::memcpy(&in.dataLength, &event.dataLength,
                sizeof(_EventParmsIn) - offsetof(_EventParmsIn, dataLength));
    return in;
}

inline _WriteParmsOut EmptyWriteReply()
{
    _WriteParmsOut out{};
    out.size = sizeof(out);
    out.version = 1;
    return out;
}

inline _IoctlParmsIn UpdateConfigRecord(uint32_t dataLength, void* data)
{
    _IoctlParmsIn in{};
    in.size = sizeof(in);
    in.version = 1;
    in.code = kIoctlUpdateConfig;
    in.argSize = 16;
    in.argVersion = 1;
    in.dataLength = dataLength;
    in.data = data;
    return in;
}

inline _IoctlParmsOut UpdateConfigReply()
{
    _IoctlParmsOut out{};
    out.size = sizeof(out);
    out.version = 1;
    out.code = kIoctlUpdateConfig;
    out.replySize = 8;
    out.replyVersion = 1;
    return out;
}

inline _ReadParmsIn BroadcastReadRecord(uint32_t dataLength, void* data, uint32_t tag)
{
    _ReadParmsIn in{};
    in.size = sizeof(in);
    in.version = 1;
    in.reserved12 = 1;
    in.dataLength = dataLength;
    in.data = data;
    in.tag = tag;
    return in;
}

inline _ReadParmsOut EmptyReadReply()
{
    _ReadParmsOut out{};
    out.size = sizeof(out);
    out.version = 1;
    return out;
}

// An XML document of the core: `length` excludes the terminating NUL.
inline _EventParmsIn CoreDocumentEvent(const char* text, uint32_t length, uint32_t flags)
{
    _EventParmsIn in{};
    in.size = sizeof(in);
    in.version = 1;
    in.dataLength = length;
    in.data = const_cast<char*>(text);
    in.sourceId = kCoreSourceId;
    in.flags = flags;
    in.type = kEventTypeXml | kEventTypeBit24;
    return in;
}

inline _EventParmsOut EmptyEventReply()
{
    _EventParmsOut out{};
    out.size = sizeof(out);
    out.version = 1;
    return out;
}
