/* The one implementation of the log call, shared by the core and the
 * plugin SDK (it is compiled into the SDK's static library). */
#include <stdio.h>
#include <stdlib.h>

#include "dvrcore/plugin_log.h"
#include "plugins/plugin_records.h"

enum { kStackLineSize = 512 };

/* Inline in the log call too: a filtered-out line costs the query alone. */
static inline __attribute__((always_inline)) int AskLevel(uint32_t sourceId, EventFunc handler)
{
    _EventParmsIn in;
    _EventParmsOut out;
    ClearRecord(&in, sizeof in, 1);
    in.sourceId = sourceId;
    in.flags = kEventFlagLog;
    in.type = kEventTypeLevelQuery;
    ClearRecord(&out, sizeof out, 1);
    handler(&in, &out);
    return out.result;
}

int QueryLogLevel(uint32_t sourceId, EventFunc handler)
{
    return AskLevel(sourceId, handler);
}

static void SendLogEvent(uint32_t sourceId, EventFunc handler, int level, char* text, int length)
{
    _EventParmsIn in;
    _EventParmsOut out;
    ClearRecord(&in, sizeof in, 1);
    in.dataLength = (uint32_t)length + 1;
    in.data = text;
    in.sourceId = sourceId;
    in.flags = kEventFlagLog;
    in.type = kLogLineType;
    in.level = level;
    ClearRecord(&out, sizeof out, 1);
    handler(&in, &out);
}

/* A line below its source's threshold is dropped; a source without one
 * logs everything. */
static int FilteredOut(int threshold, int level)
{
    return threshold != kLogLevelUnset && threshold > level;
}

/* Kept out of line: only a line that goes out pays for the line buffer's
 * frame and the copy of the arguments; a filtered-out call costs its level
 * query and no more. */
static __attribute__((noinline)) void FormatAndSend(uint32_t sourceId, EventFunc handler, int level,
                                                    const char* format, va_list args)
{
    char line[kStackLineSize];
    va_list again;
    int n;

    va_copy(again, args);
    n = vsnprintf(line, sizeof line, format, args);
    if (n <= 0) {
        va_end(again);
        return;
    }
    if (n >= kStackLineSize && level == kLogDebug) {
        /* Debug lines go out whole: they are what a developer reads when a
         * long document or packet dump is being traced. */
        char* whole = (char*)calloc((size_t)n + 1, 1);
        if (whole != NULL) {
            if (vsnprintf(whole, (size_t)n + 1, format, again) > 0)
                SendLogEvent(sourceId, handler, level, whole, n);
            free(whole);
            va_end(again);
            return;
        }
        /* Without the heap buffer the line still goes out, cut. */
    }
    va_end(again);
    if (n >= kStackLineSize)
        n = kStackLineSize - 1;
    SendLogEvent(sourceId, handler, level, line, n);
}

void LogMessageV(uint32_t sourceId, EventFunc handler, int level, const char* format, va_list args)
{
    if (handler == NULL || FilteredOut(QueryLogLevel(sourceId, handler), level))
        return;
    FormatAndSend(sourceId, handler, level, format, args);
}

void LogMessage(uint32_t sourceId, EventFunc handler, int level, const char* format, ...)
{
    va_list args;
    /* Tested before the arguments are touched: most calls end here. */
    if (handler == NULL || FilteredOut(AskLevel(sourceId, handler), level))
        return;
    va_start(args, format);
    FormatAndSend(sourceId, handler, level, format, args);
    va_end(args);
}
