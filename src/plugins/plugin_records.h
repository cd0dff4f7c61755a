/* Every record of the plugin interface that the core, the SDK, the test kit,
 * the tests and the benchmarks build: one place that decides what a record
 * holds before the call fills it. Every field not set here is zero, padding
 * included, so a plugin never sees stale stack bytes and the core never
 * reads them from a plugin's record.
 *
 * The first part is C as well as C++: the SDK's event helpers (C) clear
 * their records with the same function the core's builders use. The
 * builders below it are C++ only. */
#ifndef DVRCORE_PLUGIN_RECORDS_H
#define DVRCORE_PLUGIN_RECORDS_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "dvrcore/plugin.h"

/* The argument and reply sizes an IOCTL record announces. They are the
 * sizes of the 32-bit layouts and stay the same in every build. */
enum {
    kIoctlArgSizeWithBuffer = 16,
    kIoctlArgSizeWithoutBuffer = 8,
    kIoctlReplySize = 8
};

/* The types of the two kinds of event the core and the SDK's log call
 * make: a log line and an XML document of the core. */
enum {
    kLogLineType = kEventTypeLogText | kEventTypeBit24,
    kCoreDocumentType = kEventTypeXml | kEventTypeBit24
};

/* Zeroes the `size` bytes at `record`, then sets the two words every record
 * starts with: its size and its version. */
static inline void ClearRecord(void* record, uint32_t size, uint32_t version)
{
    uint32_t head[2];
    head[0] = size;
    head[1] = version;
    memset(record, 0, size);
    memcpy(record, head, sizeof head);
}

#ifdef __cplusplus

/* A record of the interface with its size and `version`, all else zero. */
template <typename Record>
Record BlankRecord(uint32_t version = 1)
{
    Record record;
    ClearRecord(&record, sizeof record, version);
    return record;
}

/* --- The entry points' records (plugin_records.cpp) --- */

_LoadParmsIn LoadRequest(void* core, EventFunc eventFunc);
_LoadParmsOut LoadReply();
_OpenParmsIn OpenRequest();
_OpenParmsOut OpenReply();
_CloseParmsIn CloseRequest();
_CloseParmsOut CloseReply();
_UnloadParmsIn UnloadRequest();
_UnloadParmsOut UnloadReply();

/* The worker thread's whole body: IOCTL kIoctlWorkerThread, no buffer. */
_IoctlParmsIn WorkerIoctlRequest();
_IoctlParmsOut WorkerIoctlReply();

/* The reader thread's one Read: no buffer, no tag. */
_ReadParmsIn ReaderReadRequest();
_ReadParmsOut ReaderReadReply();

/* --- The records that hand events to plugins ---
 * Write for queued events, IOCTL code 2 for configuration documents, IOCTL
 * code 4 for parent packets, Read for broadcasts, and the event record of
 * the core's own documents. Inline: they are built once per delivery. */

/* Write's record: its head followed by the queued record's fields from
 * dataLength on, copied in one piece (the layouts agree byte for byte).
 * Only the head is cleared: zeroing the whole record first would write the
 * copied part twice, once per subscriber and event, and the compiler keeps
 * that store because the copy is not known to cover it. */
inline _WriteParmsIn WriteRecordFor(const _EventParmsIn& event)
{
    enum {
        kHead = offsetof(_WriteParmsIn, dataLength),
        kTail = sizeof(_EventParmsIn) - offsetof(_EventParmsIn, dataLength)
    };
    static_assert(kHead + kTail == sizeof(_WriteParmsIn), "the head and the copied tail fill Write's record");
    _WriteParmsIn in;
    ClearRecord(&in, kHead, 1);
    in.size = sizeof in;
    memcpy(&in.dataLength, &event.dataLength, kTail);
    return in;
}

/* An IOCTL request that carries a buffer, and its reply. */
inline _IoctlParmsIn BufferIoctlRecord(uint32_t code, uint32_t dataLength, void* data)
{
    auto in = BlankRecord<_IoctlParmsIn>();
    in.code = code;
    in.argSize = kIoctlArgSizeWithBuffer;
    in.argVersion = 1;
    in.dataLength = dataLength;
    in.data = data;
    return in;
}

inline _IoctlParmsOut BufferIoctlReply(uint32_t code)
{
    auto out = BlankRecord<_IoctlParmsOut>();
    out.code = code;
    out.replySize = kIoctlReplySize;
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

/* A packet from the parent, header included, relayed to its plugin: the
 * buffer is valid during the call only. */
inline _IoctlParmsIn IpcPacketRecord(uint32_t length, const void* packet)
{
    return BufferIoctlRecord(kIoctlIpcPacket, length, const_cast<void*>(packet));
}

inline _IoctlParmsOut IpcPacketReply() { return BufferIoctlReply(kIoctlIpcPacket); }

/* An event record as a plugin (or a test playing one) sends it, with no data. */
inline _EventParmsIn EventRecord(uint32_t sourceId, uint32_t flags, uint32_t type)
{
    auto in = BlankRecord<_EventParmsIn>();
    in.sourceId = sourceId;
    in.flags = flags;
    in.type = type;
    return in;
}

/* An XML document of the core: `length` excludes the terminating NUL. */
inline _EventParmsIn CoreDocumentEvent(const char* text, uint32_t length, uint32_t flags)
{
    auto in = EventRecord(kCoreSourceId, flags, kCoreDocumentType);
    in.dataLength = length;
    in.data = const_cast<char*>(text);
    return in;
}

#endif /* __cplusplus */

#endif /* DVRCORE_PLUGIN_RECORDS_H */
