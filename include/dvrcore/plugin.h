/*
 * dvrcore plugin interface.
 *
 * Everything a plugin needs to be loaded by the core: the records passed to
 * the eight entry points, the event records sent through the event function
 * received at Load, and the constants that give their fields meaning.
 * This header is plain C (C99 or later, or C++) and depends on nothing but
 * the C library.
 *
 * Layout rule: every record is a plain struct whose members are the fields
 * of the interface in order, with fixed-width integers, native pointers and
 * natural alignment (no packing). On 32-bit x86, the product's target, this
 * gives the documented byte offsets; on x86_64 it gives the natural 64-bit
 * layout, and `size` then holds that layout's size. Both are pinned by the
 * static assertions at the end of this file. Members named reservedN are
 * fields the core sets to the documented value (0 unless stated) and never
 * reads back; N is the field's offset on 32-bit x86.
 *
 * Entry points, exported as plain unmangled symbols:
 *   int Load(void* in, void* out);    _LoadParmsIn / _LoadParmsOut (required)
 *   int Unload(void* in, void* out);  _UnloadParmsIn / _UnloadParmsOut
 *   int Open(void* in, void* out);    _OpenParmsIn / _OpenParmsOut
 *   int Close(void* in, void* out);   _CloseParmsIn / _CloseParmsOut
 *   int Read(void* in, void* out);    _ReadParmsIn / _ReadParmsOut
 *   int Write(void* in, void* out);   _WriteParmsIn / _WriteParmsOut
 *   int Seek(void* in, void* out);    never called
 *   int IOCTL(void* in, void* out);   _IoctlParmsIn / _IoctlParmsOut
 * 0 means success; a plugin's own error number goes in the reply record.
 *
 * Missing entry points: only Load is required. The core never calls an entry
 * point that the library does not export; it skips the call instead:
 *   - no Open, Close or Unload: that step is skipped for the plugin;
 *   - no Read: no reader thread is started and no broadcast is delivered,
 *     even when readEnabled is set;
 *   - no Write: queued events are not delivered, even when writeEnabled is set;
 *   - no IOCTL: no worker thread is started even when workerEnabled is set,
 *     and neither configuration documents nor parent packets are delivered.
 */
#ifndef DVRCORE_PLUGIN_H
#define DVRCORE_PLUGIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Events ------------------------------------------------------------ */

/* The record of every event sent to the core's event function. */
typedef struct _EventParmsIn {
    uint32_t size;          /* sizeof(_EventParmsIn); not checked */
    uint32_t version;       /* 1; not checked */
    uint32_t dataLength;    /* bytes at data; a log line counts its NUL, a document does not */
    void* data;             /* payload or NULL; see kEventSendToParent and kEventRelease */
    uint32_t sourceId;      /* sender, source or stream; 0 asks for a broadcast */
    uint32_t tag;           /* request tag, 0 = none */
    uint32_t flags;         /* kEventRelease, kEventSendToParent, kEventBlockTag or category bits */
    uint32_t type;          /* type bits, matched against subscription masks */
    /* body: 152 bytes, carried unchanged; the core reads level and streamStart */
    uint32_t reserved32[2];
    int32_t level;          /* log line level (kLogDebug ... kLogCritical) */
    uint8_t reserved44[6];
    uint8_t streamStart;    /* 1 when a stream (re)starts with this event */
    uint8_t reserved51[133];
} _EventParmsIn;

typedef struct _EventParmsOut {
    uint32_t size;          /* sizeof(_EventParmsOut) */
    uint32_t version;       /* 1 */
    int32_t result;         /* kEventOk ...; the level for a level query */
} _EventParmsOut;

/* The event function a plugin receives at Load. Always returns 0; the outcome
 * is in out->result. */
typedef int (*EventFunc)(_EventParmsIn* in, _EventParmsOut* out);

/* flags: three values compared as whole words ... */
enum {
    kEventRelease = 0x0200,      /* give back a buffer kept after Write/IOCTL */
    kEventSendToParent = 0x2000, /* data (from malloc, now the core's) goes to the parent */
    kEventBlockTag = 0x1000      /* with sourceId 0: block tag */
};
/* ... otherwise bit by bit: nine subscription categories and the config bit. */
enum {
    kEventFlagStream = 0x0001, /* category 0 */
    kEventFlagCategory1 = 0x0002,
    kEventFlagStatus = 0x0004, /* category 2 */
    kEventFlagCategory3 = 0x0008,
    kEventFlagCategory4 = 0x0010,
    kEventFlagCategory5 = 0x0020,
    kEventFlagLog = 0x0040,    /* category 6 */
    kEventFlagCategory7 = 0x0080,
    kEventFlagConfig = 0x0100, /* configuration document */
    kEventFlagCategory8 = 0x0400
};
enum { kSubscriptionCategories = 9 };

/* type bits */
enum {
    kEventTypeLevelQuery = 0x00000001,
    kEventTypeLogText = 0x00000002,
    kEventTypeXml = 0x00000010,
    kEventTypeBit24 = 0x01000000
};

/* result codes */
enum {
    kEventOk = 0,
    kEventRefused = 1,
    kEventNoMemory = -1,
    kEventStreamNotStarted = 3,
    kEventStreamExpired = 4,
    kEventThrottled = 5
};

/* A stream may send this many events after one start; the next is refused. */
enum { kMaxStreamEvents = 766 };

/* ---- Sources and log levels -------------------------------------------- */

#define kCoreSourceId ((uint32_t)0x80000000u)

/* The source index of an ID: bits 16 to 27. It addresses the log level of a
 * source and the target of a packet from the parent. */
#define DVR_SOURCE_INDEX(id) ((((uint32_t)(id)) >> 16) & 0xFFFu)

enum {
    kLogLevelUnset = -1,
    kLogDebug = 0,
    kLogInfo = 25,
    kLogWarning = 50,
    kLogError = 75,
    kLogCritical = 100
};
enum { kLogLevelSlots = 255 };

/* ---- Entry points ------------------------------------------------------- */

typedef int (*PluginEntry)(void* in, void* out);

typedef struct _LoadParmsIn {
    uint32_t size;          /* sizeof(_LoadParmsIn) */
    uint32_t version;       /* 3 */
    void* coreHandle;       /* opaque */
    EventFunc eventFunc;    /* the core's event function */
} _LoadParmsIn;

typedef struct _LoadParmsOut {
    uint32_t size;          /* sizeof(_LoadParmsOut) */
    uint32_t version;       /* 2 */
    uint32_t id;            /* plugin ID; 0x60000 loads first, 0x470000 is never dlclosed */
    uint32_t subscriptionMasks[kSubscriptionCategories]; /* mask 5 is also the close-order key */
    uint32_t reserved48;
    uint8_t workerEnabled;  /* start a worker thread (IOCTL kIoctlWorkerThread) at load */
    uint8_t reserved53;
    uint8_t readEnabled;    /* start a reader thread; receive broadcasts through Read */
    uint8_t writeEnabled;   /* receive queued events through Write */
    uint32_t reserved56;
    int32_t loadError;      /* nonzero: the plugin failed to load */
    int32_t defaultLogLevel;/* 1 to 100 or -1; 0 = no default */
} _LoadParmsOut;

typedef struct _OpenParmsIn {
    uint32_t size, version;
    uint32_t reserved8, reserved12, reserved16;
} _OpenParmsIn;

typedef struct _OpenParmsOut {
    uint32_t size, version;
    uint32_t reserved8, reserved12;
} _OpenParmsOut;

typedef struct _CloseParmsIn {
    uint32_t size, version;
    uint32_t reserved8;
} _CloseParmsIn;

typedef struct _CloseParmsOut {
    uint32_t size, version;
    int32_t error;
} _CloseParmsOut;

typedef struct _UnloadParmsIn {
    uint32_t size, version;
} _UnloadParmsIn;

typedef struct _UnloadParmsOut {
    uint32_t size, version;
    int32_t error;
} _UnloadParmsOut;

/* IOCTL request codes */
enum {
    kIoctlWorkerThread = 1, /* the worker thread's whole body; no buffer */
    kIoctlUpdateConfig = 2, /* a configuration document; may be kept */
    kIoctlIpcPacket = 4     /* a packet from the parent, header included; valid during the call only */
};

typedef struct _IoctlParmsIn {
    uint32_t size, version;
    uint32_t code;          /* kIoctl... */
    uint32_t argSize;       /* 16 with a buffer, 8 without (32-bit sizes) */
    uint32_t argVersion;    /* 1 */
    uint32_t dataLength;
    void* data;
} _IoctlParmsIn;

typedef struct _IoctlParmsOut {
    uint32_t size, version;
    uint32_t code;          /* same as the request */
    int32_t error;
    uint32_t keep;          /* kIoctlUpdateConfig: nonzero keeps the buffer until kEventRelease */
    uint32_t replySize;     /* 8 */
    uint32_t replyVersion;  /* 1 */
} _IoctlParmsOut;

typedef struct _ReadParmsIn {
    uint32_t size, version;
    uint32_t reserved8;
    uint8_t reserved12;     /* 1 */
    uint8_t reserved13[3];
    uint32_t dataLength;
    void* data;             /* the core's copy of a broadcast payload, or NULL */
    uint32_t tag;
} _ReadParmsIn;

typedef struct _ReadParmsOut {
    uint32_t size, version;
    uint32_t reserved8, reserved12, reserved16;
} _ReadParmsOut;

/* A queued event as Write receives it: a 16-byte head, then the event
 * record's fields from dataLength on. */
typedef struct _WriteParmsIn {
    uint32_t size, version;
    uint32_t reserved8;
    uint8_t reserved12;     /* 0 */
    uint8_t reserved13[3];
    uint32_t dataLength;
    void* data;
    uint32_t sourceId;
    uint32_t tag;
    uint32_t flags;
    uint32_t type;
    uint32_t reserved40[2];
    int32_t level;
    uint8_t reserved52[6];
    uint8_t streamStart;
    uint8_t reserved59[133];
} _WriteParmsIn;

typedef struct _WriteParmsOut {
    uint32_t size, version;
    uint32_t reserved8, reserved12;
    int32_t error;
    uint32_t keep;          /* nonzero keeps the buffer until kEventRelease */
} _WriteParmsOut;

/* ---- Layout pins --------------------------------------------------------- */

#if defined(__cplusplus)
#define DVR_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define DVR_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#else /* C99: a negative array size stops the build */
#define DVR_GLUE2(a, b) a##b
#define DVR_GLUE(a, b) DVR_GLUE2(a, b)
#define DVR_STATIC_ASSERT(cond, msg) typedef char DVR_GLUE(dvr_layout_check_, __LINE__)[(cond) ? 1 : -1]
#endif
#define DVR_PIN(type, field, off32, off64) \
    DVR_STATIC_ASSERT(offsetof(type, field) == (sizeof(void*) == 4 ? (off32) : (off64)), \
                      #type "." #field " offset")
#define DVR_PIN_SIZE(type, size32, size64) \
    DVR_STATIC_ASSERT(sizeof(type) == (sizeof(void*) == 4 ? (size32) : (size64)), #type " size")

#if defined(__i386__) || defined(__x86_64__)
DVR_PIN_SIZE(_EventParmsIn, 184, 192);
DVR_PIN(_EventParmsIn, dataLength, 8, 8);
DVR_PIN(_EventParmsIn, data, 12, 16);
DVR_PIN(_EventParmsIn, sourceId, 16, 24);
DVR_PIN(_EventParmsIn, tag, 20, 28);
DVR_PIN(_EventParmsIn, flags, 24, 32);
DVR_PIN(_EventParmsIn, type, 28, 36);
DVR_PIN(_EventParmsIn, reserved32, 32, 40);
DVR_PIN(_EventParmsIn, level, 40, 48);
DVR_PIN(_EventParmsIn, streamStart, 50, 58);
DVR_PIN_SIZE(_EventParmsOut, 12, 12);
DVR_PIN(_EventParmsOut, result, 8, 8);

DVR_PIN_SIZE(_LoadParmsIn, 16, 24);
DVR_PIN(_LoadParmsIn, coreHandle, 8, 8);
DVR_PIN(_LoadParmsIn, eventFunc, 12, 16);
DVR_PIN_SIZE(_LoadParmsOut, 68, 68);
DVR_PIN(_LoadParmsOut, id, 8, 8);
DVR_PIN(_LoadParmsOut, subscriptionMasks, 12, 12);
DVR_PIN(_LoadParmsOut, reserved48, 48, 48);
DVR_PIN(_LoadParmsOut, workerEnabled, 52, 52);
DVR_PIN(_LoadParmsOut, readEnabled, 54, 54);
DVR_PIN(_LoadParmsOut, writeEnabled, 55, 55);
DVR_PIN(_LoadParmsOut, reserved56, 56, 56);
DVR_PIN(_LoadParmsOut, loadError, 60, 60);
DVR_PIN(_LoadParmsOut, defaultLogLevel, 64, 64);

DVR_PIN_SIZE(_OpenParmsIn, 20, 20);
DVR_PIN_SIZE(_OpenParmsOut, 16, 16);
DVR_PIN_SIZE(_CloseParmsIn, 12, 12);
DVR_PIN_SIZE(_CloseParmsOut, 12, 12);
DVR_PIN(_CloseParmsOut, error, 8, 8);
DVR_PIN_SIZE(_UnloadParmsIn, 8, 8);
DVR_PIN_SIZE(_UnloadParmsOut, 12, 12);
DVR_PIN(_UnloadParmsOut, error, 8, 8);

DVR_PIN_SIZE(_IoctlParmsIn, 28, 32);
DVR_PIN(_IoctlParmsIn, code, 8, 8);
DVR_PIN(_IoctlParmsIn, argSize, 12, 12);
DVR_PIN(_IoctlParmsIn, argVersion, 16, 16);
DVR_PIN(_IoctlParmsIn, dataLength, 20, 20);
DVR_PIN(_IoctlParmsIn, data, 24, 24);
DVR_PIN_SIZE(_IoctlParmsOut, 28, 28);
DVR_PIN(_IoctlParmsOut, code, 8, 8);
DVR_PIN(_IoctlParmsOut, error, 12, 12);
DVR_PIN(_IoctlParmsOut, keep, 16, 16);
DVR_PIN(_IoctlParmsOut, replySize, 20, 20);
DVR_PIN(_IoctlParmsOut, replyVersion, 24, 24);

DVR_PIN_SIZE(_ReadParmsIn, 28, 40);
DVR_PIN(_ReadParmsIn, reserved12, 12, 12);
DVR_PIN(_ReadParmsIn, dataLength, 16, 16);
DVR_PIN(_ReadParmsIn, data, 20, 24);
DVR_PIN(_ReadParmsIn, tag, 24, 32);
DVR_PIN_SIZE(_ReadParmsOut, 20, 20);

DVR_PIN_SIZE(_WriteParmsIn, 192, 200);
DVR_PIN(_WriteParmsIn, reserved12, 12, 12);
DVR_PIN(_WriteParmsIn, dataLength, 16, 16);
DVR_PIN(_WriteParmsIn, data, 20, 24);
DVR_PIN(_WriteParmsIn, sourceId, 24, 32);
DVR_PIN(_WriteParmsIn, level, 48, 56);
DVR_PIN(_WriteParmsIn, streamStart, 58, 66);
DVR_PIN_SIZE(_WriteParmsOut, 24, 24);
DVR_PIN(_WriteParmsOut, error, 16, 16);
DVR_PIN(_WriteParmsOut, keep, 20, 20);

/* Write's record is its head followed by the event's tail, byte for byte. */
DVR_STATIC_ASSERT(sizeof(_WriteParmsIn) - offsetof(_WriteParmsIn, dataLength) ==
                      sizeof(_EventParmsIn) - offsetof(_EventParmsIn, dataLength),
                  "_WriteParmsIn tail matches _EventParmsIn");
#endif

#ifdef __cplusplus
}
#endif

#endif /* DVRCORE_PLUGIN_H */
