/*
 * The configurable test plugin (see README.md in this directory).
 *
 * One source for several libraries: the TEST_PLUGIN_NO_* and
 * TEST_PLUGIN_LOAD_ONLY switches leave entry points out. Each copy of a
 * library finds its own path with dladdr, takes its settings from
 * "<copy>.conf", writes one line per call to "<copy>.log" and, on its worker
 * thread, runs the commands that a test appends to "<copy>.cmd".
 *
 * Entry points may run on many threads at once (main thread, I/O thread,
 * worker, reader and broadcast handler threads); the shared state below is
 * guarded by one mutex, and the configuration is read once and then only
 * read.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "dvrcore/plugin.h"
#include "dvrcore/plugin_log.h"

#define EXPORT __attribute__((visibility("default")))

/* Which entry points this library exports: all, or all but one, or Load only. */
#define HAVE_LOAD 1
#define HAVE_REST 1 /* Unload, Open, Close, Seek */
#define HAVE_READ 1
#define HAVE_WRITE 1
#define HAVE_IOCTL 1
#if defined(TEST_PLUGIN_LOAD_ONLY)
#undef HAVE_REST
#undef HAVE_READ
#undef HAVE_WRITE
#undef HAVE_IOCTL
#define HAVE_REST 0
#define HAVE_READ 0
#define HAVE_WRITE 0
#define HAVE_IOCTL 0
#elif defined(TEST_PLUGIN_NO_LOAD)
#undef HAVE_LOAD
#define HAVE_LOAD 0
#elif defined(TEST_PLUGIN_NO_READ)
#undef HAVE_READ
#define HAVE_READ 0
#elif defined(TEST_PLUGIN_NO_WRITE)
#undef HAVE_WRITE
#define HAVE_WRITE 0
#elif defined(TEST_PLUGIN_NO_IOCTL)
#undef HAVE_IOCTL
#define HAVE_IOCTL 0
#endif

#define UNUSED __attribute__((unused))

/* ---- Configuration ------------------------------------------------------ */

typedef struct Config {
    long long id;
    long long masks[kSubscriptionCategories];
    long long worker, read, write, defaultLevel;
    long long loadReturn, loadError, openReturn;
    long long closeReturn, closeError, unloadReturn, unloadError;
    long long writeReturn, writeError, writeKeep;
    long long ioctlReturn, ioctlError, ioctlKeep;
    long long readerBlocks, workerBlocks, textLimit;
    const char *onLoad, *onOpen, *onClose, *workerActions, *readerActions;
    const char *onBroadcast, *onWrite, *onConfig, *onIpc;
    const char *onInit, *onFini;
} Config;

static Config g_config;
static char* g_confText;      /* the .conf file; the action strings point into it */
static char g_path[PATH_MAX]; /* this copy's own path */

/* ---- Shared state, under g_lock ----------------------------------------- */

static pthread_once_t g_once = PTHREAD_ONCE_INIT;
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_closedCond; /* signalled when Close was called */
static int g_condReady;
static UNUSED int g_opened, g_closed, g_readerSeen;
static EventFunc g_eventFunc;
static void** g_kept; /* buffers kept after Write or IOCTL, most recent last */
static size_t g_keptCount, g_keptCapacity;
static void** g_blocks; /* blocks of `alloc`, most recent last */
static size_t g_blockCount, g_blockCapacity;

static long Tid(void) { return (long)syscall(SYS_gettid); }

static int Push(void*** array, size_t* count, size_t* capacity, void* item)
{
    if (*count == *capacity) {
        size_t grown = *capacity ? *capacity * 2 : 16;
        void** bigger = (void**)realloc(*array, grown * sizeof *bigger);
        if (bigger == NULL)
            return 0;
        *array = bigger;
        *capacity = grown;
    }
    (*array)[(*count)++] = item;
    return 1;
}

static void* Pop(void** array, size_t* count)
{
    return *count ? array[--*count] : NULL;
}

/* ---- Text helpers ------------------------------------------------------- */

/* The file from byte `from` on: a long run's command file is read only
 * where it grew, not from its start at every poll. */
static char* ReadFileFrom(const char* path, off_t from, size_t* length)
{
    FILE* file = fopen(path, "rb");
    char* text = NULL;
    size_t size = 0, capacity = 0;
    if (file == NULL)
        return NULL;
    if (from > 0 && fseeko(file, from, SEEK_SET) != 0) {
        fclose(file);
        return NULL;
    }
    for (;;) {
        if (capacity - size < 4096) {
            char* bigger = (char*)realloc(text, capacity + 65536);
            if (bigger == NULL)
                break;
            text = bigger;
            capacity += 65536;
        }
        size_t got = fread(text + size, 1, capacity - size - 1, file);
        size += got;
        if (got == 0)
            break;
    }
    fclose(file);
    if (text != NULL)
        text[size] = '\0';
    if (length != NULL)
        *length = size;
    return text;
}

static char* ReadWholeFile(const char* path, size_t* length)
{
    return ReadFileFrom(path, 0, length);
}

/* C syntax: 0x.., 0.., decimal, a leading '-'; unsigned values above
 * 0x7fffffff are kept as they are. */
static long long ParseNumber(const char* text)
{
    while (*text == ' ')
        ++text;
    if (*text == '-')
        return strtoll(text, NULL, 0);
    return (long long)strtoull(text, NULL, 0);
}

static int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* %XX to the byte, in place; returns the decoded length. */
static size_t DecodeInPlace(char* text)
{
    char* out = text;
    const char* in = text;
    while (*in) {
        if (in[0] == '%' && HexValue(in[1]) >= 0 && HexValue(in[2]) >= 0) {
            *out++ = (char)(HexValue(in[1]) * 16 + HexValue(in[2]));
            in += 3;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
    return (size_t)(out - text);
}

/* Printable bytes other than '%' as they are, the rest as %XX, at most
 * textLimit bytes and then "...". The caller frees the result. */
static char* Escape(const void* data, uint32_t length)
{
    const unsigned char* bytes = (const unsigned char*)data;
    size_t limit = g_config.textLimit > 0 ? (size_t)g_config.textLimit : 0;
    size_t shown = data == NULL ? 0 : (length < limit ? length : limit);
    char* text = (char*)malloc(shown * 3 + 4);
    size_t n = 0;
    if (text == NULL)
        return NULL;
    for (size_t i = 0; i < shown; ++i) {
        if (bytes[i] >= 0x21 && bytes[i] <= 0x7e && bytes[i] != '%')
            text[n++] = (char)bytes[i];
        else
            n += (size_t)sprintf(text + n, "%%%02X", bytes[i]);
    }
    if (data != NULL && length > shown)
        n += (size_t)sprintf(text + n, "...");
    text[n] = '\0';
    return text;
}

/* ---- The call record ---------------------------------------------------- */

static void WriteRecordLine(const char* line, size_t length)
{
    char logPath[PATH_MAX + 8];
    int fd;
    if (g_path[0] == '\0')
        return;
    snprintf(logPath, sizeof logPath, "%s.log", g_path);
    /* One write on an O_APPEND file: lines of concurrent calls never mix. */
    fd = open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    if (write(fd, line, length) < 0) {
        /* nothing to report to: the record is the report */
    }
    close(fd);
}

/* A malloc'd printf result, or NULL. */
static char* FormatV(const char* format, va_list args)
{
    va_list again;
    char* text;
    int n;
    va_copy(again, args);
    n = vsnprintf(NULL, 0, format, args);
    text = n < 0 ? NULL : (char*)malloc((size_t)n + 2);
    if (text != NULL)
        vsnprintf(text, (size_t)n + 1, format, again);
    va_end(again);
    return text;
}

static void Record(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void Record(const char* format, ...)
{
    va_list args;
    char* line;
    size_t length;
    va_start(args, format);
    line = FormatV(format, args);
    va_end(args);
    if (line == NULL)
        return;
    length = strlen(line);
    line[length] = '\n'; /* FormatV leaves room for it */
    WriteRecordLine(line, length + 1);
    free(line);
}

/* "<name> tid=<tid> <fields>" */
static void RecordCall(const char* name, const char* format, ...) __attribute__((format(printf, 2, 3)));
static void RecordCall(const char* name, const char* format, ...)
{
    va_list args;
    char* fields;
    va_start(args, format);
    fields = FormatV(format, args);
    va_end(args);
    if (fields != NULL)
        Record("%s tid=%ld %s", name, Tid(), fields);
    free(fields);
}

static UNUSED void RecordEnd(const char* name) { Record("%s tid=%ld", name, Tid()); }

static void RecordResult(const char* label, int value)
{
    Record("result label=%s value=%d tid=%ld", label, value, Tid());
}

/* ---- Start-up: own path, configuration ---------------------------------- */

typedef struct NumberKey {
    const char* key;
    long long* value;
} NumberKey;

typedef struct TextKey {
    const char* key;
    const char** value;
} TextKey;

static int SetNumber(const char* key, const char* value)
{
    const NumberKey keys[] = {
        {"id", &g_config.id},
        {"worker", &g_config.worker},
        {"read", &g_config.read},
        {"write", &g_config.write},
        {"default_level", &g_config.defaultLevel},
        {"load_return", &g_config.loadReturn},
        {"load_error", &g_config.loadError},
        {"open_return", &g_config.openReturn},
        {"close_return", &g_config.closeReturn},
        {"close_error", &g_config.closeError},
        {"unload_return", &g_config.unloadReturn},
        {"unload_error", &g_config.unloadError},
        {"write_return", &g_config.writeReturn},
        {"write_error", &g_config.writeError},
        {"write_keep", &g_config.writeKeep},
        {"ioctl_return", &g_config.ioctlReturn},
        {"ioctl_error", &g_config.ioctlError},
        {"ioctl_keep", &g_config.ioctlKeep},
        {"reader_blocks", &g_config.readerBlocks},
        {"worker_blocks", &g_config.workerBlocks},
        {"text_limit", &g_config.textLimit},
    };
    size_t i;
    if (strncmp(key, "mask", 4) == 0 && key[4] >= '0' && key[4] <= '8' && key[5] == '\0') {
        g_config.masks[key[4] - '0'] = ParseNumber(value);
        return 1;
    }
    for (i = 0; i < sizeof keys / sizeof keys[0]; ++i) {
        if (strcmp(keys[i].key, key) == 0) {
            *keys[i].value = ParseNumber(value);
            return 1;
        }
    }
    return 0;
}

static int SetText(const char* key, const char* value)
{
    const TextKey keys[] = {
        {"on_load", &g_config.onLoad},
        {"on_open", &g_config.onOpen},
        {"on_close", &g_config.onClose},
        {"worker_actions", &g_config.workerActions},
        {"reader_actions", &g_config.readerActions},
        {"on_broadcast", &g_config.onBroadcast},
        {"on_write", &g_config.onWrite},
        {"on_config", &g_config.onConfig},
        {"on_ipc", &g_config.onIpc},
        {"on_init", &g_config.onInit},
        {"on_fini", &g_config.onFini},
    };
    size_t i;
    for (i = 0; i < sizeof keys / sizeof keys[0]; ++i) {
        if (strcmp(keys[i].key, key) == 0) {
            *keys[i].value = value;
            return 1;
        }
    }
    return 0;
}

/* One "key=value" per line; the value is the rest of the line. A key the
 * plugin does not know is recorded, so a test's typo cannot pass silently. */
static void ReadConfig(void)
{
    char confPath[PATH_MAX + 8];
    char* line;
    g_config.id = 0x10000;
    g_config.workerBlocks = 1;
    g_config.textLimit = 300;
    snprintf(confPath, sizeof confPath, "%s.conf", g_path);
    g_confText = ReadWholeFile(confPath, NULL);
    for (line = g_confText; line != NULL && *line != '\0';) {
        char* end = strchr(line, '\n');
        char* next = end ? end + 1 : line + strlen(line);
        char* equals;
        if (end)
            *end = '\0';
        if (end > line && end[-1] == '\r')
            end[-1] = '\0';
        equals = strchr(line, '=');
        if (line[0] != '\0' && line[0] != '#') {
            if (equals != NULL)
                *equals = '\0';
            if (equals == NULL || !(SetNumber(line, equals + 1) || SetText(line, equals + 1))) {
                char* shown = Escape(line, (uint32_t)strlen(line));
                Record("badconf key=%s tid=%ld", shown ? shown : "", Tid());
                free(shown);
            }
        }
        line = next;
    }
}

static void Initialize(void)
{
    Dl_info info;
    pthread_condattr_t attributes;
    if (dladdr(&g_config, &info) != 0 && info.dli_fname != NULL)
        snprintf(g_path, sizeof g_path, "%s", info.dli_fname);
    ReadConfig();
    /* The worker's 2 ms polls must not stretch when the wall clock jumps. */
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&g_closedCond, &attributes);
    pthread_condattr_destroy(&attributes);
    g_condReady = 1;
}

static int g_entered; /* an entry point was called: the destructor records `fini` */

static void EnsureInitialized(void)
{
    pthread_once(&g_once, Initialize);
    __atomic_store_n(&g_entered, 1, __ATOMIC_RELAXED);
}

/* Appends to `peers` the file name of every loaded object other than this
 * copy that lies in this copy's directory. */
static int AddPeer(struct dl_phdr_info* info, size_t size, void* peers)
{
    (void)size;
    const char* slash = strrchr(g_path, '/');
    size_t directory = slash ? (size_t)(slash - g_path) + 1 : 0;
    const char* name = info->dlpi_name;
    char* list = (char*)peers;
    size_t used = strlen(list);
    if (name == NULL || strcmp(name, g_path) == 0 || strncmp(name, g_path, directory) != 0 ||
        strchr(name + directory, '/') != NULL)
        return 0;
    snprintf(list + used, PATH_MAX - used, "%s%s", used ? "," : "", name + directory);
    return 0;
}

static void RunActions(const char* actions);

__attribute__((destructor)) static void ReleaseState(void)
{
    RunActions(g_config.onFini);
    if (__atomic_load_n(&g_entered, __ATOMIC_RELAXED)) {
        char peers[PATH_MAX] = "";
        dl_iterate_phdr(AddPeer, peers);
        Record("fini tid=%ld peers=%s", Tid(), peers);
    }
    while (g_blockCount)
        free(Pop(g_blocks, &g_blockCount));
    free(g_blocks);
    free(g_kept);
    free(g_confText);
    if (g_condReady)
        pthread_cond_destroy(&g_closedCond);
}

static uint32_t OwnId(void) { return (uint32_t)g_config.id; }

static EventFunc CurrentEventFunc(void)
{
    EventFunc handler;
    pthread_mutex_lock(&g_lock);
    handler = g_eventFunc;
    pthread_mutex_unlock(&g_lock);
    return handler;
}

static UNUSED int IsClosed(void)
{
    int closed;
    pthread_mutex_lock(&g_lock);
    closed = g_closed;
    pthread_mutex_unlock(&g_lock);
    return closed;
}

/* ---- Actions ------------------------------------------------------------ */

enum { kMaxArgs = 32 };

typedef struct Action {
    const char* word;
    int count;
    const char* keys[kMaxArgs];
    const char* values[kMaxArgs];
} Action;

static const char* ArgText(const Action* action, const char* key, const char* fallback)
{
    int i;
    for (i = 0; i < action->count; ++i)
        if (strcmp(action->keys[i], key) == 0)
            return action->values[i];
    return fallback;
}

static long long ArgNumber(const Action* action, const char* key, long long fallback)
{
    const char* text = ArgText(action, key, NULL);
    return text ? ParseNumber(text) : fallback;
}

static const char* Label(const Action* action) { return ArgText(action, "label", action->word); }

/* A malloc'd buffer of `length` bytes repeating `fill` (at least 1 byte is
 * allocated, so that an empty buffer is still a real one). */
static char* FilledBuffer(size_t length, const char* fill)
{
    size_t pattern = strlen(fill);
    char* buffer = (char*)malloc(length ? length : 1);
    size_t i;
    if (buffer == NULL)
        return NULL;
    for (i = 0; i < length; ++i)
        buffer[i] = pattern ? fill[i % pattern] : 'x';
    if (length == 0)
        buffer[0] = '\0';
    return buffer;
}

/* Sends one event; returns 1 and its result in *result, 0 when the plugin
 * has no event function (it was never loaded). */
static int SendEvent(_EventParmsIn* in, int initialResult, int* result)
{
    _EventParmsOut out;
    EventFunc handler = CurrentEventFunc();
    in->size = sizeof *in;
    in->version = 1;
    out.size = sizeof out;
    out.version = 1;
    out.result = initialResult;
    if (handler == NULL)
        return 0;
    handler(in, &out);
    *result = out.result;
    return 1;
}

static void RecordSent(const char* label, int sent, int result)
{
    if (sent)
        RecordResult(label, result);
    else
        Record("result label=%s value=none tid=%ld", label, Tid());
}

/* The record of `event` and its relatives, from the action's arguments. The
 * payload is the caller's to free (the core copies what it keeps). */
static void BuildEvent(const Action* action, uint32_t sourceId, _EventParmsIn* in, char** payload)
{
    long long length = ArgNumber(action, "len", 0);
    memset(in, 0, sizeof *in);
    in->sourceId = sourceId;
    in->flags = (uint32_t)ArgNumber(action, "flags", 0);
    in->type = (uint32_t)ArgNumber(action, "type", 0);
    in->tag = (uint32_t)ArgNumber(action, "tag", 0);
    in->level = (int32_t)ArgNumber(action, "level", 0);
    in->streamStart = (uint8_t)ArgNumber(action, "start", 0);
    in->dataLength = (uint32_t)(length > 0 ? length : 0);
    *payload = NULL;
    if (length > 0 && !ArgNumber(action, "nulldata", 0)) {
        *payload = FilledBuffer((size_t)length, ArgText(action, "fill", "x"));
        in->data = *payload;
    }
    if (ArgNumber(action, "wild", 0) != 0)
        in->data = (void*)(uintptr_t)ArgNumber(action, "wild", 0); /* the payload stays the caller's */
}

static void ActEvent(const Action* action, uint32_t sourceId)
{
    _EventParmsIn in;
    char* payload;
    int result = 0, sent;
    BuildEvent(action, sourceId, &in, &payload);
    sent = SendEvent(&in, (int)ArgNumber(action, "init", 0), &result);
    free(payload);
    RecordSent(Label(action), sent, result);
}

/* Appends "value" or "value*run" to a comma list. */
static size_t AppendRun(char* text, size_t at, int value, long long run)
{
    if (at)
        text[at++] = ',';
    if (run == 1)
        return at + (size_t)sprintf(text + at, "%d", value);
    return at + (size_t)sprintf(text + at, "%d*%lld", value, run);
}

static void ActEvents(const Action* action)
{
    long long count = ArgNumber(action, "count", 1), i, run = 0;
    uint32_t sourceId = (uint32_t)ArgNumber(action, "src", OwnId());
    int initial = (int)ArgNumber(action, "init", 0);
    int previous = 0, sent = 1;
    char* values = (char*)malloc(count > 0 ? (size_t)count * 24 + 1 : 1);
    size_t at = 0;
    if (values == NULL)
        return;
    for (i = 0; i < count && sent; ++i) {
        _EventParmsIn in;
        char* payload;
        int result = 0;
        BuildEvent(action, sourceId, &in, &payload);
        sent = SendEvent(&in, initial, &result);
        free(payload);
        if (run > 0 && result != previous) {
            at = AppendRun(values, at, previous, run);
            run = 0;
        }
        previous = result;
        ++run;
    }
    if (sent && run > 0)
        at = AppendRun(values, at, previous, run);
    values[at] = '\0';
    if (sent)
        Record("result label=%s values=%s tid=%ld", Label(action), values, Tid());
    else
        Record("result label=%s values=none tid=%ld", Label(action), Tid());
    free(values);
}

static void ActParent(const Action* action)
{
    long long length = ArgNumber(action, "len", 0);
    _EventParmsIn in;
    int result = 0, sent;
    char* buffer = FilledBuffer(length > 0 ? (size_t)length : 0, ArgText(action, "fill", "p"));
    memset(&in, 0, sizeof in);
    in.flags = kEventSendToParent;
    in.sourceId = OwnId();
    in.dataLength = (uint32_t)(length > 0 ? length : 0);
    in.data = buffer;
    sent = SendEvent(&in, 0, &result);
    if (!sent)
        free(buffer); /* never handed over */
    /* otherwise the buffer is the core's now, whatever the result */
    RecordSent(Label(action), sent, result);
}

static void ActDocument(const Action* action)
{
    const char* xml = ArgText(action, "xml", "");
    _EventParmsIn in;
    int result = 0, sent;
    memset(&in, 0, sizeof in);
    in.flags = kEventFlagConfig;
    in.type = kEventTypeXml | kEventTypeBit24;
    in.sourceId = OwnId();
    in.dataLength = (uint32_t)strlen(xml);
    in.data = (void*)xml;
    sent = SendEvent(&in, 0, &result);
    RecordSent(Label(action), sent, result);
}

static void ActRelease(const Action* action)
{
    _EventParmsIn in;
    int result = 0, sent;
    memset(&in, 0, sizeof in);
    pthread_mutex_lock(&g_lock);
    in.data = Pop(g_kept, &g_keptCount); /* NULL when nothing is kept */
    pthread_mutex_unlock(&g_lock);
    in.flags = kEventRelease;
    in.sourceId = OwnId();
    sent = SendEvent(&in, 0, &result);
    RecordSent(Label(action), sent, result);
}

static void ActSimpleEvent(const Action* action, uint32_t flags)
{
    _EventParmsIn in;
    int result = 0, sent;
    memset(&in, 0, sizeof in);
    in.flags = flags;
    in.tag = (uint32_t)ArgNumber(action, "tag", 0);
    sent = SendEvent(&in, 0, &result);
    RecordSent(Label(action), sent, result);
}

static void ActSleep(long long ms)
{
    struct timespec left;
    left.tv_sec = (time_t)(ms / 1000);
    left.tv_nsec = (long)(ms % 1000) * 1000000L;
    while (ms > 0 && nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

static void ActAlloc(long long megabytes)
{
    unsigned long long bytes = (unsigned long long)(megabytes > 0 ? megabytes : 0) * 1024ull * 1024ull;
    void* block = bytes <= (unsigned long long)SIZE_MAX ? malloc((size_t)bytes) : NULL;
    int kept = 0;
    if (block != NULL) {
        pthread_mutex_lock(&g_lock);
        kept = Push(&g_blocks, &g_blockCount, &g_blockCapacity, block);
        pthread_mutex_unlock(&g_lock);
        if (!kept)
            free(block);
    }
    Record("alloc mb=%lld ok=%d tid=%ld", megabytes, kept, Tid());
}

static void ActFree(void)
{
    void* block;
    pthread_mutex_lock(&g_lock);
    block = Pop(g_blocks, &g_blockCount);
    pthread_mutex_unlock(&g_lock);
    free(block);
    Record("free ok=%d tid=%ld", block != NULL, Tid());
}

static void CapabilityLine(const char* status, const char* name, char* value, size_t size)
{
    const char* at = strstr(status, name);
    size_t n = 0;
    snprintf(value, size, "none");
    if (at == NULL)
        return;
    at += strlen(name);
    while (*at == ' ' || *at == '\t')
        ++at;
    while (at[n] != '\0' && at[n] != '\n' && n + 1 < size)
        ++n;
    memcpy(value, at, n);
    value[n] = '\0';
}

static void ActCaps(void)
{
    char path[64], eff[40], prm[40], inh[40];
    char* status;
    long tid = Tid();
    snprintf(path, sizeof path, "/proc/self/task/%ld/status", tid);
    status = ReadWholeFile(path, NULL);
    CapabilityLine(status ? status : "", "\nCapEff:", eff, sizeof eff);
    CapabilityLine(status ? status : "", "\nCapPrm:", prm, sizeof prm);
    CapabilityLine(status ? status : "", "\nCapInh:", inh, sizeof inh);
    free(status);
    Record("caps tid=%ld eff=%s prm=%s inh=%s", tid, eff, prm, inh);
}

static void ActUmask(void)
{
    char path[PATH_MAX + 16];
    struct stat info;
    int fd;
    snprintf(path, sizeof path, "%s.created", g_path);
    unlink(path); /* the mode is only set when the file is created */
    fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 || fstat(fd, &info) != 0) {
        Record("created mode=none errno=%d tid=%ld", errno, Tid());
    } else {
        Record("created mode=%03o tid=%ld", (unsigned)(info.st_mode & 0777), Tid());
    }
    if (fd >= 0)
        close(fd);
}

/* Polls `file` every 2 ms until it contains `text`, at most `ms`. */
static void ActAwait(const Action* action)
{
    const char* file = ArgText(action, "file", "");
    const char* text = ArgText(action, "text", "");
    long long left = ArgNumber(action, "ms", 10000);
    int found = 0;
    for (;;) {
        char* content = ReadWholeFile(file, NULL);
        found = content != NULL && strstr(content, text) != NULL;
        free(content);
        if (found || left <= 0)
            break;
        ActSleep(2);
        left -= 2;
    }
    RecordResult(Label(action), found);
}

/* Runs `prog` with the one argument `arg` through posix_spawn, its standard
 * output in the file `out`, and waits for it; the record's status= is its
 * exit status (-1 when it could not be started or did not exit). */
static void ActRunProgram(const Action* action)
{
    const char* program = ArgText(action, "prog", "/bin/true");
    char* argv[] = {(char*)program, (char*)ArgText(action, "arg", ""), NULL};
    posix_spawn_file_actions_t files;
    pid_t pid = -1;
    int status = -1, waited = 0;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, ArgText(action, "out", "/dev/null"), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid, program, &files, NULL, argv, environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&files);
    if (pid > 0 && waitpid(pid, &waited, 0) == pid && WIFEXITED(waited))
        status = WEXITSTATUS(waited);
    Record("child label=%s how=run pid=%ld status=%d tid=%ld", Label(action), (long)pid, status, Tid());
}

/* Starts a child process: how=spawn runs /bin/sleep through posix_spawn,
 * how=fork forks without exec. Either ends by itself after a minute.
 * how=run runs a program and waits for it (ActRunProgram). */
static void ActChild(const Action* action)
{
    const char* how = ArgText(action, "how", "spawn");
    pid_t pid = -1;
    if (strcmp(how, "run") == 0) {
        ActRunProgram(action);
        return;
    }
    if (strcmp(how, "fork") == 0) {
        pid = fork();
        if (pid == 0) {
            int i;
            for (i = 0; i < 600; ++i)
                usleep(100000);
            _exit(0);
        }
    } else {
        char* argv[] = {"sleep", "60", NULL};
        if (posix_spawn(&pid, "/bin/sleep", NULL, NULL, argv, environ) != 0)
            pid = -1;
    }
    Record("child label=%s how=%s pid=%ld tid=%ld", Label(action), how, (long)pid, Tid());
}

/* The payload of the parent's packet that the running on_ipc actions were
 * called with (NUL-terminated), for `log packet=1`; NULL elsewhere. */
static __thread char* t_packetText;

/* ---- Faults ------------------------------------------------------------- */

static volatile int* volatile g_nowhere; /* null; volatile: the store is never dropped */

static void ActCrash(void) { *g_nowhere = 1; }

/* Exported under a name with terminal controls in it (clear the screen, set
 * the title, ring the bell), as a hostile plugin could; protected, so that
 * the plugin's own call binds here without a lookup by that name. */
__attribute__((visibility("protected"), noinline)) void CrashInOddName(void)
    __asm__("\"Crash\x1b[2J\x1b]0;owned\x07Here\"");
void CrashInOddName(void) { *g_nowhere = 2; }

/* Never a tail call: each level keeps a frame of its own until the stack ends. */
static volatile int g_recurseForever = 1; /* read at run time: no endless-recursion warning */

static UNUSED int Recurse(int depth)
{
    volatile char frame[256];
    frame[0] = (char)depth;
    return (g_recurseForever ? Recurse(depth + 1) : 0) + frame[0];
}

static void RunAction(const Action* action);

static pthread_barrier_t g_threadGate; /* one `thread` action at a time */

static void* FaultThread(void* word)
{
    Action action;
    action.word = (const char*)word;
    action.count = 0;
    pthread_barrier_wait(&g_threadGate);
    RunAction(&action);
    return NULL;
}

/* Runs the one-word action `then` on `count` threads of the plugin's own,
 * released together once all have started, and joins them. */
static void ActThread(const Action* action)
{
    enum { kMaxThreads = 16 };
    pthread_t threads[kMaxThreads];
    static char word[32];
    long long count = ArgNumber(action, "count", 1);
    int started = 0, i;
    count = count < 1 ? 1 : count > kMaxThreads ? kMaxThreads : count;
    snprintf(word, sizeof word, "%s", ArgText(action, "then", "sleep"));
    pthread_barrier_init(&g_threadGate, NULL, (unsigned)count);
    for (i = 0; i < count; ++i) {
        if (pthread_create(&threads[started], NULL, FaultThread, word) != 0) {
            Record("badthread tid=%ld", Tid()); /* the others wait at the gate for good */
            break;
        }
        ++started;
    }
    for (i = 0; i < started; ++i)
        pthread_join(threads[i], NULL);
    pthread_barrier_destroy(&g_threadGate);
}

/* Sends the calling thread a SIGSEGV that carries a fault's code and
 * address but that no instruction raises again once a handler returns: a
 * fault whose page became readable meanwhile. */
static void ActLostFault(void)
{
    siginfo_t info;
    memset(&info, 0, sizeof info);
    info.si_signo = SIGSEGV;
    info.si_code = SEGV_MAPERR;
    info.si_addr = (void*)(uintptr_t)0x10;
    syscall(SYS_rt_tgsigqueueinfo, (long)getpid(), Tid(), SIGSEGV, &info);
    Record("lostfault tid=%ld", Tid());
}

/* A thread-specific value whose destructor sleeps, then records `tsd-end`:
 * the C library runs it after the thread's entry point has returned. */
static pthread_key_t g_slowKey;
static pthread_once_t g_slowKeyOnce = PTHREAD_ONCE_INIT;
static long long g_slowKeyMs;

static void SlowKeyEnds(void* value)
{
    (void)value;
    ActSleep(g_slowKeyMs);
    Record("tsd-end tid=%ld", Tid());
}

static void CreateSlowKey(void) { pthread_key_create(&g_slowKey, SlowKeyEnds); }

static void ActSlowKey(const Action* action)
{
    g_slowKeyMs = ArgNumber(action, "ms", 2000);
    pthread_once(&g_slowKeyOnce, CreateSlowKey);
    pthread_setspecific(g_slowKey, &g_slowKeyMs);
}

static void RunAction(const Action* action)
{
    const char* word = action->word;
    if (strcmp(word, "log") == 0) {
        const char* text = ArgNumber(action, "packet", 0) && t_packetText ? t_packetText : ArgText(action, "text", "");
        LogMessage((uint32_t)ArgNumber(action, "src", OwnId()), CurrentEventFunc(),
                   (int)ArgNumber(action, "level", kLogInfo), "%s", text);
    } else if (strcmp(word, "query") == 0) {
        EventFunc handler = CurrentEventFunc();
        if (handler != NULL)
            RecordResult(Label(action), QueryLogLevel((uint32_t)ArgNumber(action, "src", OwnId()), handler));
        else
            RecordSent(Label(action), 0, 0);
    } else if (strcmp(word, "event") == 0) {
        ActEvent(action, (uint32_t)ArgNumber(action, "src", OwnId()));
    } else if (strcmp(word, "events") == 0) {
        ActEvents(action);
    } else if (strcmp(word, "broadcast") == 0) {
        ActEvent(action, 0);
    } else if (strcmp(word, "blocktag") == 0) {
        ActSimpleEvent(action, kEventBlockTag);
    } else if (strcmp(word, "parent") == 0) {
        ActParent(action);
    } else if (strcmp(word, "doc") == 0) {
        ActDocument(action);
    } else if (strcmp(word, "release") == 0) {
        ActRelease(action);
    } else if (strcmp(word, "sleep") == 0) {
        ActSleep(ArgNumber(action, "ms", 0));
    } else if (strcmp(word, "alloc") == 0) {
        ActAlloc(ArgNumber(action, "mb", 0));
    } else if (strcmp(word, "free") == 0) {
        ActFree();
    } else if (strcmp(word, "caps") == 0) {
        ActCaps();
    } else if (strcmp(word, "umask") == 0) {
        ActUmask();
    } else if (strcmp(word, "await") == 0) {
        ActAwait(action);
    } else if (strcmp(word, "child") == 0) {
        ActChild(action);
    } else if (strcmp(word, "crash") == 0) {
        if (ArgNumber(action, "oddname", 0))
            CrashInOddName();
        else
            ActCrash();
    } else if (strcmp(word, "abort") == 0) {
        abort();
    } else if (strcmp(word, "recurse") == 0) {
        Recurse(0);
    } else if (strcmp(word, "thread") == 0) {
        ActThread(action);
    } else if (strcmp(word, "lostfault") == 0) {
        ActLostFault();
    } else if (strcmp(word, "slowkey") == 0) {
        ActSlowKey(action);
    } else {
        char* shown = Escape(word, (uint32_t)strlen(word));
        Record("badaction word=%s tid=%ld", shown ? shown : "", Tid());
        free(shown);
    }
}

/* Splits one action ("word key=value ...") in place and runs it. */
static void ParseAndRun(char* text)
{
    Action action;
    char* token;
    char* save = NULL;
    action.count = 0;
    action.word = strtok_r(text, " \t\r\n", &save);
    if (action.word == NULL)
        return;
    while ((token = strtok_r(NULL, " \t\r\n", &save)) != NULL && action.count < kMaxArgs) {
        char* equals = strchr(token, '=');
        if (equals == NULL)
            continue;
        *equals = '\0';
        DecodeInPlace(equals + 1);
        action.keys[action.count] = token;
        action.values[action.count] = equals + 1;
        ++action.count;
    }
    RunAction(&action);
}

/* Runs "a1 k=v; a2 ...; ..." in order. */
static void RunActions(const char* actions)
{
    char* copy;
    char* step;
    char* save = NULL;
    if (actions == NULL || actions[0] == '\0')
        return;
    copy = strdup(actions);
    if (copy == NULL)
        return;
    for (step = strtok_r(copy, ";", &save); step != NULL; step = strtok_r(NULL, ";", &save))
        ParseAndRun(step);
    free(copy);
}

/* The library's constructor, which dlopen runs: `on_init`. */
__attribute__((constructor)) static void StartState(void)
{
    pthread_once(&g_once, Initialize);
    RunActions(g_config.onInit);
}

/* Waits until Close was called. */
static UNUSED void WaitForClose(void)
{
    pthread_mutex_lock(&g_lock);
    while (!g_closed)
        pthread_cond_wait(&g_closedCond, &g_lock);
    pthread_mutex_unlock(&g_lock);
}

static UNUSED void KeepBuffer(void* data)
{
    if (data == NULL)
        return; /* the core holds nothing for an empty payload */
    pthread_mutex_lock(&g_lock);
    Push(&g_kept, &g_keptCount, &g_keptCapacity, data);
    pthread_mutex_unlock(&g_lock);
}

/* ---- Entry points ------------------------------------------------------- */

#if HAVE_LOAD
EXPORT int Load(void* request, void* reply)
{
    _LoadParmsIn* in = (_LoadParmsIn*)request;
    _LoadParmsOut* out = (_LoadParmsOut*)reply;
    int i;
    EnsureInitialized();
    RecordCall("load", "size=%u version=%u core=%d eventfunc=%d outsize=%u outversion=%u", in->size,
               in->version, in->coreHandle != NULL, in->eventFunc != NULL, out->size, out->version);
    pthread_mutex_lock(&g_lock);
    g_eventFunc = in->eventFunc;
    pthread_mutex_unlock(&g_lock);

    out->id = OwnId();
    for (i = 0; i < kSubscriptionCategories; ++i)
        out->subscriptionMasks[i] = (uint32_t)g_config.masks[i];
    out->workerEnabled = (uint8_t)g_config.worker;
    out->readEnabled = (uint8_t)g_config.read;
    out->writeEnabled = (uint8_t)g_config.write;
    out->loadError = (int32_t)g_config.loadError;
    out->defaultLogLevel = (int32_t)g_config.defaultLevel;
    RunActions(g_config.onLoad);
    return (int)g_config.loadReturn;
}
#endif

#if HAVE_REST
EXPORT int Unload(void* request, void* reply)
{
    _UnloadParmsIn* in = (_UnloadParmsIn*)request;
    _UnloadParmsOut* out = (_UnloadParmsOut*)reply;
    EnsureInitialized();
    RecordCall("unload", "size=%u version=%u outsize=%u outversion=%u error=%d", in->size, in->version,
               out->size, out->version, out->error);
    out->error = (int32_t)g_config.unloadError;
    return (int)g_config.unloadReturn;
}

EXPORT int Open(void* request, void* reply)
{
    _OpenParmsIn* in = (_OpenParmsIn*)request;
    _OpenParmsOut* out = (_OpenParmsOut*)reply;
    EnsureInitialized();
    RecordCall("open", "size=%u version=%u w=%u,%u,%u outsize=%u outversion=%u", in->size, in->version,
               in->reserved8, in->reserved12, in->reserved16, out->size, out->version);
    pthread_mutex_lock(&g_lock);
    g_opened = 1;
    pthread_mutex_unlock(&g_lock);
    RunActions(g_config.onOpen);
    return (int)g_config.openReturn;
}

EXPORT int Close(void* request, void* reply)
{
    _CloseParmsIn* in = (_CloseParmsIn*)request;
    _CloseParmsOut* out = (_CloseParmsOut*)reply;
    EnsureInitialized();
    RecordCall("close", "size=%u version=%u outsize=%u outversion=%u error=%d", in->size, in->version,
               out->size, out->version, out->error);
    RunActions(g_config.onClose);
    /* Lets a blocking reader Read and the worker return. */
    pthread_mutex_lock(&g_lock);
    g_closed = 1;
    pthread_cond_broadcast(&g_closedCond);
    pthread_mutex_unlock(&g_lock);
    out->error = (int32_t)g_config.closeError;
    return (int)g_config.closeReturn;
}

EXPORT int Seek(void* request, void* reply)
{
    (void)request;
    (void)reply;
    EnsureInitialized();
    RecordEnd("seek");
    return 0;
}
#endif

#if HAVE_READ
static int ReaderRead(_ReadParmsIn* in, _ReadParmsOut* out)
{
    RecordCall("reader", "size=%u version=%u b12=%u len=%u data=%d tag=%u outsize=%u", in->size, in->version,
               in->reserved12, in->dataLength, in->data != NULL, in->tag, out->size);
    RunActions(g_config.readerActions);
    if (g_config.readerBlocks)
        WaitForClose();
    RecordEnd("reader-end");
    return 0;
}

/* The reader thread's call is the first Read after Open without payload and
 * tag, and only when the plugin asked for a reader; every other Read is a
 * broadcast. */
EXPORT int Read(void* request, void* reply)
{
    _ReadParmsIn* in = (_ReadParmsIn*)request;
    _ReadParmsOut* out = (_ReadParmsOut*)reply;
    int reader = 0;
    char* text;
    EnsureInitialized();
    pthread_mutex_lock(&g_lock);
    if (g_config.read && g_opened && !g_readerSeen && in->data == NULL && in->dataLength == 0 && in->tag == 0)
        reader = g_readerSeen = 1;
    pthread_mutex_unlock(&g_lock);
    if (reader)
        return ReaderRead(in, out);

    text = Escape(in->data, in->dataLength);
    RecordCall("broadcast", "len=%u data=%d tag=%u text=%s", in->dataLength, in->data != NULL, in->tag,
               text ? text : "");
    free(text);
    RunActions(g_config.onBroadcast);
    return 0;
}
#endif

#if HAVE_WRITE
EXPORT int Write(void* request, void* reply)
{
    _WriteParmsIn* in = (_WriteParmsIn*)request;
    _WriteParmsOut* out = (_WriteParmsOut*)reply;
    char* text;
    EnsureInitialized();
    text = Escape(in->data, in->dataLength);
    RecordCall("write",
               "size=%u version=%u b12=%u len=%u src=0x%x tag=%u flags=0x%x type=0x%x level=%d start=%u text=%s",
               in->size, in->version, in->reserved12, in->dataLength, in->sourceId, in->tag, in->flags, in->type,
               in->level, in->streamStart, text ? text : "");
    free(text);
    /* Kept before the actions run, so that `release` in on_write gives back
     * this very buffer. */
    if (g_config.writeKeep)
        KeepBuffer(in->data);
    RunActions(g_config.onWrite);
    out->error = (int32_t)g_config.writeError;
    out->keep = (uint32_t)g_config.writeKeep;
    return (int)g_config.writeReturn;
}
#endif

#if HAVE_IOCTL
/* Runs every complete line added to the command file since `done` bytes;
 * returns the new count. */
static off_t RunNewCommands(off_t done)
{
    char commandPath[PATH_MAX + 8];
    size_t length = 0;
    char* text;
    char* line;
    snprintf(commandPath, sizeof commandPath, "%s.cmd", g_path);
    text = ReadFileFrom(commandPath, done, &length);
    if (text == NULL)
        return done;
    for (line = text; length > (size_t)(line - text);) {
        char* end = memchr(line, '\n', length - (size_t)(line - text));
        if (end == NULL)
            break; /* half a line: its writer is not done yet */
        *end = '\0';
        RunActions(line);
        done += end + 1 - line;
        line = end + 1;
    }
    free(text);
    return done;
}

/* Polls the command file every 2 ms until Close was called. */
static void CommandLoop(void)
{
    off_t done = 0;
    for (;;) {
        struct timespec until;
        int closed;
        done = RunNewCommands(done);
        clock_gettime(CLOCK_MONOTONIC, &until);
        until.tv_nsec += 2000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_nsec -= 1000000000L;
            until.tv_sec += 1;
        }
        pthread_mutex_lock(&g_lock);
        if (!g_closed)
            pthread_cond_timedwait(&g_closedCond, &g_lock, &until);
        closed = g_closed;
        pthread_mutex_unlock(&g_lock);
        if (closed)
            return;
    }
}

static int WorkerIoctl(_IoctlParmsIn* in, _IoctlParmsOut* out)
{
    RecordCall("worker",
               "code=%u size=%u version=%u argsize=%u argversion=%u len=%u data=%d outsize=%u outcode=%u "
               "replysize=%u replyversion=%u",
               in->code, in->size, in->version, in->argSize, in->argVersion, in->dataLength, in->data != NULL,
               out->size, out->code, out->replySize, out->replyVersion);
    RunActions(g_config.workerActions);
    if (g_config.workerBlocks && !IsClosed())
        CommandLoop();
    RecordEnd("worker-end");
    return 0;
}

static void PacketHeader(const _IoctlParmsIn* in, uint32_t header[4])
{
    memset(header, 0, 4 * sizeof header[0]);
    if (in->data != NULL && in->dataLength >= 16)
        memcpy(header, in->data, 16);
}

EXPORT int IOCTL(void* request, void* reply)
{
    _IoctlParmsIn* in = (_IoctlParmsIn*)request;
    _IoctlParmsOut* out = (_IoctlParmsOut*)reply;
    char* text;
    EnsureInitialized();
    if (in->code == kIoctlWorkerThread)
        return WorkerIoctl(in, out);
    if (in->code == kIoctlIpcPacket) {
        uint32_t header[4];
        PacketHeader(in, header);
        text = in->dataLength > 16 && in->data != NULL
                   ? Escape((const char*)in->data + 16, in->dataLength - 16)
                   : Escape("", 0);
        RecordCall("ioctl", "code=4 argsize=%u argversion=%u len=%u target=0x%x kind=%u extra=%u text=%s",
                   in->argSize, in->argVersion, in->dataLength, header[1], header[2], header[3],
                   text ? text : "");
        free(text);
        t_packetText = in->dataLength > 16 && in->data != NULL
                           ? strndup((const char*)in->data + 16, in->dataLength - 16)
                           : NULL;
        RunActions(g_config.onIpc);
        free(t_packetText);
        t_packetText = NULL;
    } else {
        text = Escape(in->data, in->dataLength);
        RecordCall("ioctl", "code=%u argsize=%u argversion=%u len=%u text=%s", in->code, in->argSize,
                   in->argVersion, in->dataLength, text ? text : "");
        free(text);
        if (in->code == kIoctlUpdateConfig) {
            if (g_config.ioctlKeep)
                KeepBuffer(in->data);
            RunActions(g_config.onConfig);
        }
    }
    out->error = (int32_t)g_config.ioctlError;
    out->keep = (uint32_t)g_config.ioctlKeep;
    return (int)g_config.ioctlReturn;
}
#endif
