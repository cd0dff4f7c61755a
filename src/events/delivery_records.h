// The records with which the core hands events to plugins: Write for queued
// events, IOCTL code 2 for configuration documents, IOCTL code 4 for parent
// packets, Read for broadcasts, and
// the event record of the core's own documents. Each is zeroed apart from
// the fields named here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dvrcore/plugin.h"

// A record of the interface with its size and version 1, all else zero.
template <typename Record>
Record BlankRecord()
{
    Record record{};
    record.size = sizeof(record);
    record.version = 1;
    return record;
}

// Write's record: its head followed by the queued record's fields from
// dataLength on, copied in one piece (the layouts agree byte for byte).
inline _WriteParmsIn WriteRecordFor(const _EventParmsIn& event)
{
    auto in = BlankRecord<_WriteParmsIn>();
    std::memcpy(&in.dataLength, &event.dataLength,
                sizeof(_EventParmsIn) - offsetof(_EventParmsIn, dataLength));
    return in;
}

// An IOCTL request that carries a buffer, and its reply.
inline _IoctlParmsIn BufferIoctlRecord(uint32_t code, uint32_t dataLength, void* data)
{
    auto in = BlankRecord<_IoctlParmsIn>();
    in.code = code;
    in.argSize = 16;
    in.argVersion = 1;
    in.dataLength = dataLength;
    in.data = data;
    return in;
}

inline _IoctlParmsOut BufferIoctlReply(uint32_t code)
{
    auto out = BlankRecord<_IoctlParmsOut>();
    out.code = code;
    out.replySize = 8;
    out.replyVersion = 1;
    return out;
}

inline _IoctlParmsIn UpdateConfigRecord(uint32_t dataLength, void* data)
{
    return BufferIoctlRecord(kIoctlUpdateConfig, dataLength, data);
}

inline _IoctlParmsOut UpdateConfigReply() { return BufferIoctlReply(kIoctlUpdateConfig); }

inline _ReadParmsIn BroadcastReadRecord(uint32_t dataLength, void* data, uint32_t tag)
{
    auto in = BlankRecord<_ReadParmsIn>();
    in.reserved12 = 1;
    in.dataLength = dataLength;
    in.data = data;
    in.tag = tag;
    return in;
}

// A packet from the parent, header included, relayed to its plugin: the
// buffer is valid during the call only.
inline _IoctlParmsIn IpcPacketRecord(uint32_t length, const void* packet)
{
    return BufferIoctlRecord(kIoctlIpcPacket, length, const_cast<void*>(packet));
}

inline _IoctlParmsOut IpcPacketReply() { return BufferIoctlReply(kIoctlIpcPacket); }

// An XML document of the core: `length` excludes the terminating NUL.
inline _EventParmsIn CoreDocumentEvent(const char* text, uint32_t length, uint32_t flags)
{
    auto in = BlankRecord<_EventParmsIn>();
    in.dataLength = length;
    in.data = const_cast<char*>(text);
    in.sourceId = kCoreSourceId;
    in.flags = flags;
    in.type = kEventTypeXml | kEventTypeBit24;
    return in;
}
