/*
 * Example plugin: a status watcher.
 *
 * Logs a one-line summary of each status document the core sends:
 *   - plugins.xml, the plugin status document, and core.xml, the core's
 *     configuration document: configuration documents, which every plugin
 *     receives through IOCTL with kIoctlUpdateConfig whatever its masks;
 *   - the memory status document: flags kEventFlagStatus (category 2), which
 *     only subscribers of that category receive, through Write.
 *
 * When a log level changes at run time the core sends core.xml again; the
 * watcher then also logs which levels changed since the previous one.
 *
 * What it shows: configuration documents through IOCTL, a subscription to a
 * core document, documents that carry no NUL (use dataLength), and keeping a
 * delivered buffer instead of copying it: the newest core.xml document is
 * kept (keep = 1), to compare the next one with, until a newer one arrives
 * or the plugin closes, and then given back with ReleaseBuffer. A kept
 * buffer that is never given back is reported by the core at exit as
 * leaked.
 *
 * Threads: IOCTL kIoctlUpdateConfig, Write, Open and Close all come from the
 * core's main thread, one at a time, so the state below needs no lock.
 * IOCTL with kIoctlIpcPacket would come from the core's I/O thread; this
 * plugin ignores it.
 */
#define _GNU_SOURCE /* memmem */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <dvrcore/plugin_sdk.h>

#define STATUS_WATCHER_ID 0x00210000u /* source index 0x21 */

static EventFunc eventFunc;

/* The kept core.xml document: the core's buffer, valid until released. */
static const char* keptCoreDocument;
static size_t keptCoreLength;

#define Log(level, ...) LogMessage(STATUS_WATCHER_ID, eventFunc, (level), __VA_ARGS__)

/* A document is `length` bytes without a terminating NUL: every search below
 * is bounded by the length. */
static const char* Find(const char* text, size_t length, const char* what)
{
    return (const char*)memmem(text, length, what, strlen(what));
}

static int Count(const char* text, size_t length, const char* what)
{
    int count = 0;
    const char* end = text + length;
    const char* hit;
    while ((hit = Find(text, (size_t)(end - text), what)) != NULL) {
        ++count;
        text = hit + strlen(what);
    }
    return count;
}

/* Copies the value of attribute `name` of the first `element` ("<Memory ")
 * into `value`; "" when there is none. */
static void Attribute(const char* text, size_t length, const char* element, const char* name,
                      char* value, size_t size)
{
    const char* end = text + length;
    const char* tag = Find(text, length, element);
    const char* tagEnd = tag ? memchr(tag, '>', (size_t)(end - tag)) : NULL;
    char pattern[64];
    const char* at;
    size_t n = 0;

    value[0] = '\0';
    if (tagEnd == NULL)
        return;
    snprintf(pattern, sizeof pattern, " %s=\"", name);
    at = Find(tag, (size_t)(tagEnd - tag), pattern);
    if (at == NULL)
        return;
    for (at += strlen(pattern); at < tagEnd && *at != '"' && n + 1 < size; ++at)
        value[n++] = *at;
    value[n] = '\0';
}

static void SummarizePlugins(const char* text, size_t length)
{
    char load[16], open[16], parent[64], version[64];
    /* The Core module lists the core, the loaded plugins and the failed
     * libraries as Plugin rows; each failed library also has a Module. */
    int failed = Count(text, length, "<Module ") - 1;
    int loaded = Count(text, length, "<Plugin ") - 1 - failed;
    Attribute(text, length, "<Modules ", "TotalLoadTimeMs", load, sizeof load);
    Attribute(text, length, "<Modules ", "TotalOpenTimeMs", open, sizeof open);
    Attribute(text, length, "<Library ", "Filename", parent, sizeof parent);
    Attribute(text, length, "<Library ", "Version", version, sizeof version);
    Log(kLogInfo, "plugins.xml: %d loaded, %d failed, load %s ms, open %s ms, parent %s%s%s", loaded,
        failed, load, open, parent[0] ? parent : "none", version[0] ? " " : "", version);
}

static void SummarizeCore(const char* text, size_t length)
{
    char throttling[8], family[64], version[64];
    Attribute(text, length, "<Memory ", "Throttling", throttling, sizeof throttling);
    Attribute(text, length, "<Product ", "Family", family, sizeof family);
    Attribute(text, length, "<Product ", "Version", version, sizeof version);
    Log(kLogInfo, "core.xml: %s %s, throttling %s, %d log sources", family, version,
        strcmp(throttling, "0") == 0 ? "off" : "on", Count(text, length, "<Plugin "));
}

/* The LogLevel of source `id` in the kept core.xml; "" when unknown. The
 * core writes ID as the first attribute of each Plugin row. */
static void PreviousLevel(const char* id, char* level, size_t size)
{
    char pattern[40];
    const char* row;
    level[0] = '\0';
    if (keptCoreDocument == NULL)
        return;
    snprintf(pattern, sizeof pattern, "<Plugin ID=\"%s\"", id);
    row = Find(keptCoreDocument, keptCoreLength, pattern);
    if (row != NULL)
        Attribute(row, keptCoreLength - (size_t)(row - keptCoreDocument), "<Plugin ", "LogLevel",
                  level, size);
}

static void ReportLevelChanges(const char* text, size_t length)
{
    const char* end = text + length;
    const char* row = text;
    while ((row = Find(row, (size_t)(end - row), "<Plugin ")) != NULL) {
        char id[16], level[8], before[8];
        Attribute(row, (size_t)(end - row), "<Plugin ", "ID", id, sizeof id);
        Attribute(row, (size_t)(end - row), "<Plugin ", "LogLevel", level, sizeof level);
        PreviousLevel(id, before, sizeof before);
        if (before[0] != '\0' && strcmp(before, level) != 0)
            Log(kLogInfo, "core.xml: log level of source %s changed from %s to %s", id, before,
                level);
        row += strlen("<Plugin ");
    }
}

static void SummarizeMemory(const char* text, size_t length)
{
    char throttling[8], seconds[24], clock[16] = "?";
    time_t when;
    struct tm utc;
    Attribute(text, length, "<Memory ", "Throttling", throttling, sizeof throttling);
    Attribute(text, length, "<Memory ", "Time", seconds, sizeof seconds);
    when = (time_t)strtoll(seconds, NULL, 10);
    if (seconds[0] != '\0' && gmtime_r(&when, &utc) != NULL)
        strftime(clock, sizeof clock, "%H:%M:%S", &utc);
    Log(kLogInfo, "memory: video %s (as of %s UTC)",
        strcmp(throttling, "1") == 0 ? "throttled" : "not throttled", clock);
}

static void ReleaseKeptDocument(void)
{
    if (keptCoreDocument != NULL)
        ReleaseBuffer(STATUS_WATCHER_ID, eventFunc, (void*)keptCoreDocument);
    keptCoreDocument = NULL;
}

int Load(void* in, void* out)
{
    _LoadParmsIn* request = (_LoadParmsIn*)in;
    _LoadParmsOut* reply = (_LoadParmsOut*)out;
    eventFunc = request->eventFunc;
    reply->id = STATUS_WATCHER_ID;
    /* The memory document has flags kEventFlagStatus and type
     * kEventTypeXml | kEventTypeBit24. */
    reply->subscriptionMasks[2] = DVR_QUEUED_SELECTOR(kEventTypeXml | kEventTypeBit24);
    reply->writeEnabled = 1;
    return 0;
}

/* Configuration documents. */
int IOCTL(void* in, void* out)
{
    const _IoctlParmsIn* request = (const _IoctlParmsIn*)in;
    _IoctlParmsOut* reply = (_IoctlParmsOut*)out;
    const char* text = (const char*)request->data;
    size_t length = request->dataLength;

    if (request->code != kIoctlUpdateConfig || text == NULL)
        return 0;
    if (Find(text, length, "TotalLoadTimeMs") != NULL) {
        SummarizePlugins(text, length);
    } else if (Find(text, length, "<Product ") != NULL) {
        SummarizeCore(text, length);
        ReportLevelChanges(text, length);
        /* Keep this one: the core does not free it until it is released. */
        ReleaseKeptDocument();
        keptCoreDocument = text;
        keptCoreLength = length;
        reply->keep = 1;
    } else {
        Log(kLogDebug, "configuration document of %u bytes", (unsigned)length);
    }
    return 0;
}

/* Subscribed events: the memory status document. */
int Write(void* in, void* out)
{
    const _WriteParmsIn* event = (const _WriteParmsIn*)in;
    (void)out;
    if ((event->flags & kEventFlagStatus) && (event->type & kEventTypeXml) && event->data != NULL)
        SummarizeMemory((const char*)event->data, event->dataLength);
    return 0;
}

int Close(void* in, void* out)
{
    (void)in;
    (void)out;
    ReleaseKeptDocument();
    return 0;
}
