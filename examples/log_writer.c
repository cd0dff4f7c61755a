/*
 * Example plugin: a log writer.
 *
 * Subscribes to log lines and appends each one to "core.log" in the core's
 * working directory, as
 *     2024-05-01 12:00:00 info     core       successfully started core version 1.0.0.0
 * (UTC time, level, source, text). When the file would grow past
 * DVR_LOG_MAX_BYTES bytes (environment; default 1 MiB) it is rotated:
 * core.log becomes core.log.1, core.log.1 becomes core.log.2, and so on, up
 * to DVR_LOG_KEEP old files (default 3); the oldest is dropped.
 *
 * What it shows: subscribing through a mask, receiving queued events through
 * Write, and using dataLength rather than trusting the text's NUL.
 *
 * Threads: the core calls Write, Open, Close and Unload on its main thread
 * only, one at a time, so this plugin needs no lock. Write runs on the loop
 * that delivers every event to every plugin: it must not block for long.
 * It must not log either: its own line would come back to it through Write.
 */
#define _POSIX_C_SOURCE 200809L /* gmtime_r, also under a strict -std=c99 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <dvrcore/plugin_sdk.h>

#define LOG_WRITER_ID 0x00200000u /* source index 0x20 */
#define LOG_FILE "core.log"

static FILE* logFile;
static long fileSize;
static long maxBytes = 1024 * 1024;
static int keepFiles = 3;

static long EnvNumber(const char* name, long fallback)
{
    const char* text = getenv(name);
    long value = text ? strtol(text, NULL, 10) : 0;
    return value > 0 ? value : fallback;
}

static void OpenLogFile(void)
{
    logFile = fopen(LOG_FILE, "a");
    fileSize = 0;
    if (logFile != NULL && fseek(logFile, 0, SEEK_END) == 0)
        fileSize = ftell(logFile);
}

/* core.log.(k-1) -> core.log.k for k = keep .. 2, then core.log -> core.log.1. */
static void RotateLogFile(void)
{
    char from[64], to[64];
    int k;
    fclose(logFile);
    for (k = keepFiles; k >= 2; --k) {
        snprintf(from, sizeof from, LOG_FILE ".%d", k - 1);
        snprintf(to, sizeof to, LOG_FILE ".%d", k);
        rename(from, to); /* a missing generation is no error */
    }
    rename(LOG_FILE, LOG_FILE ".1");
    OpenLogFile();
}

static const char* LevelName(int level)
{
    static const char* names[] = {"debug", "info", "warning", "error", "critical"};
    return level >= 0 && level <= 100 ? names[level / 25] : "?";
}

static void AppendLine(uint32_t sourceId, int level, const char* text, size_t length)
{
    char head[96], source[16];
    time_t now = time(NULL);
    struct tm utc;
    int headLength;

    if (sourceId == kCoreSourceId)
        strcpy(source, "core");
    else
        snprintf(source, sizeof source, "0x%08x", (unsigned)sourceId);
    gmtime_r(&now, &utc);
    headLength = (int)strftime(head, sizeof head, "%Y-%m-%d %H:%M:%S ", &utc);
    headLength += snprintf(head + headLength, sizeof head - headLength, "%-8s %-10s ",
                           LevelName(level), source);

    if (logFile == NULL)
        OpenLogFile();
    if (logFile == NULL)
        return; /* nowhere to write; the console still shows the line */
    if (fileSize > 0 && fileSize + headLength + (long)length + 1 > maxBytes)
        RotateLogFile();
    if (logFile == NULL)
        return;
    fwrite(head, 1, headLength, logFile);
    fwrite(text, 1, length, logFile);
    fputc('\n', logFile);
    fflush(logFile); /* a crash of another plugin must not lose what was logged */
    fileSize += headLength + (long)length + 1;
}

int Load(void* in, void* out)
{
    _LoadParmsOut* reply = (_LoadParmsOut*)out;
    (void)in;
    maxBytes = EnvNumber("DVR_LOG_MAX_BYTES", maxBytes);
    keepFiles = (int)EnvNumber("DVR_LOG_KEEP", keepFiles);
    reply->id = LOG_WRITER_ID;
    /* Log lines come with flags kEventFlagLog (category 6) and type
     * kEventTypeLogText | kEventTypeBit24; Write gets them when mask 6 holds
     * the queued selector of that type (0x02000002). */
    reply->subscriptionMasks[6] = DVR_QUEUED_SELECTOR(kEventTypeLogText | kEventTypeBit24);
    reply->writeEnabled = 1;
    return 0;
}

int Open(void* in, void* out)
{
    (void)in;
    (void)out;
    OpenLogFile();
    return 0;
}

int Write(void* in, void* out)
{
    const _WriteParmsIn* event = (const _WriteParmsIn*)in;
    const char* text = (const char*)event->data;
    size_t length = event->dataLength;
    (void)out; /* keep stays 0: the text is copied into the file at once */

    if (!(event->flags & kEventFlagLog) || !(event->type & kEventTypeLogText) || text == NULL)
        return 0;
    /* dataLength counts the terminating NUL; never read past it. */
    if (length > 0 && memchr(text, '\0', length) != NULL)
        length = strlen(text);
    AppendLine(event->sourceId, event->level, text, length);
    return 0;
}

int Close(void* in, void* out)
{
    (void)in;
    (void)out;
    if (logFile != NULL)
        fclose(logFile);
    logFile = NULL;
    return 0;
}
