/*
 * Example plugin: a stream producer on a worker thread.
 *
 * Sends a stream of 25 small frames a second, as a camera plugin would send
 * video, from the worker thread that the core starts for it at load. Every
 * 25th frame starts the stream anew (a key frame, streamStart = 1). The core
 * admits stream events only after a start, at most 766 after each start, and
 * none while it throttles video because memory is low; each refusal closes
 * the stream, so the next frame must start it again. Every ten seconds, and
 * whenever throttling begins or ends, the producer logs what happened.
 *
 * Whoever subscribes to category 0 with DVR_QUEUED_SELECTOR(FRAME_TYPE) in
 * mask 0 receives the frames through Write.
 *
 * What it shows: a worker thread (IOCTL kIoctlWorkerThread), returning from
 * it once Close was called (the core waits for it before Unload), sending
 * events with a payload (the core copies it, so a stack buffer is fine), and
 * the stream result codes.
 *
 * Threads: the worker thread runs IOCTL code 1 for the plugin's whole life;
 * Close comes from the core's main thread. The `closing` flag and the
 * condition variable are shared between the two, under `lock`.
 */
#define _POSIX_C_SOURCE 200809L /* clock_gettime, pthread_condattr_setclock, also under a strict -std=c99 */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <dvrcore/plugin_sdk.h>

#define STREAM_PRODUCER_ID 0x00220000u   /* source index 0x22 */
#define STREAM_ID (STREAM_PRODUCER_ID | 1u) /* the stream's own source ID */
#define FRAME_TYPE (kEventTypeBit24 | 0x00000100u)
#define FRAME_INTERVAL_MS 40
#define FRAMES_PER_START 25
#define REPORT_INTERVAL_FRAMES 250

static EventFunc eventFunc;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t wake;
static int closing;

#define Log(level, ...) LogMessage(STREAM_PRODUCER_ID, eventFunc, (level), __VA_ARGS__)

struct StreamCounts {
    unsigned sent, refused, throttled;
    int isThrottled;
};

static int SendFrame(unsigned number, int start)
{
    char payload[32];
    _EventParmsIn event;
    int length = snprintf(payload, sizeof payload, "frame %u", number);
    InitEvent(&event, STREAM_ID, kEventFlagStream, FRAME_TYPE);
    event.data = payload;
    event.dataLength = (uint32_t)length + 1;
    event.streamStart = (uint8_t)(start ? 1 : 0);
    return SendEvent(eventFunc, &event);
}

/* Books one result; returns whether the next frame has to start the stream. */
static int CountResult(struct StreamCounts* counts, int result)
{
    if (result == kEventOk) {
        ++counts->sent;
        if (counts->isThrottled)
            Log(kLogInfo, "stream resumed after %u frames dropped while throttled",
                counts->throttled);
        counts->isThrottled = 0;
        return 0;
    }
    ++counts->refused;
    if (result == kEventThrottled) {
        if (!counts->isThrottled) {
            counts->throttled = 0;
            Log(kLogWarning, "video throttled by the core, dropping frames");
        }
        counts->isThrottled = 1;
        ++counts->throttled;
    }
    return 1; /* every refusal (3, 4, 5, -1) closed the stream */
}

/* Waits one frame interval; returns nonzero once Close was called. */
static int WaitFrameInterval(void)
{
    struct timespec until;
    int stop;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += FRAME_INTERVAL_MS * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&lock);
    while (!closing && pthread_cond_timedwait(&wake, &lock, &until) != ETIMEDOUT) {
    }
    stop = closing;
    pthread_mutex_unlock(&lock);
    return stop;
}

static void ProduceUntilClosed(void)
{
    struct StreamCounts counts = {0, 0, 0, 0};
    unsigned frame = 0;
    int needStart = 1;
    while (!WaitFrameInterval()) {
        int start = needStart || frame % FRAMES_PER_START == 0;
        int result = SendFrame(frame, start);
        if (result == kEventRefused)
            break; /* the core is stopping; Close follows */
        needStart = CountResult(&counts, result);
        if (++frame % REPORT_INTERVAL_FRAMES == 0)
            Log(kLogInfo, "stream: %u frames sent, %u refused", counts.sent, counts.refused);
    }
}

int Load(void* in, void* out)
{
    _LoadParmsIn* request = (_LoadParmsIn*)in;
    _LoadParmsOut* reply = (_LoadParmsOut*)out;
    pthread_condattr_t attributes;

    eventFunc = request->eventFunc;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&wake, &attributes);
    pthread_condattr_destroy(&attributes);

    reply->id = STREAM_PRODUCER_ID;
    reply->workerEnabled = 1; /* the core runs IOCTL(kIoctlWorkerThread) on a thread of its own */
    return 0;
}

int IOCTL(void* in, void* out)
{
    const _IoctlParmsIn* request = (const _IoctlParmsIn*)in;
    (void)out;
    if (request->code == kIoctlWorkerThread)
        ProduceUntilClosed();
    return 0;
}

int Close(void* in, void* out)
{
    (void)in;
    (void)out;
    pthread_mutex_lock(&lock);
    closing = 1;
    pthread_cond_signal(&wake);
    pthread_mutex_unlock(&lock);
    return 0;
}

int Unload(void* in, void* out)
{
    (void)in;
    (void)out;
    pthread_cond_destroy(&wake);
    return 0;
}
