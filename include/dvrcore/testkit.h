/*
 * dvrcore plugin test kit: one plugin or several hosted in the test's own
 * process, as the core hosts them, without starting the core.
 *
 * The kit opens the plugin's library (or takes the entry points of a plugin
 * linked into the test), calls Load with an event function of its own and
 * judges the reply as the core's loader does, calls Open, and at the end
 * Close and Unload. In between the test delivers what the core delivers,
 * in the core's own records: queued events through Write, configuration
 * documents through IOCTL kIoctlUpdateConfig, parent packets through IOCTL
 * kIoctlIpcPacket, broadcasts through Read, core.xml and the memory status
 * document. The plugin's worker and reader threads are started and ended
 * as the core does.
 *
 * Every event the plugin sends is recorded in order and answered as the
 * core would answer it: level queries from the levels the test set, stream
 * events by the core's admission rule, tags by the core's tag rules. The
 * test may choose the result of a kind of event instead (a refusal 1,
 * throttling 5, an expired stream 4, no memory -1) to see the plugin handle
 * it. The kit checks the plugin's buffers: every kept buffer is released
 * once, a release of a buffer the plugin does not hold is reported, and
 * what it still holds after Unload is reported as the core reports it.
 *
 * Use: one kit at a time per process (the event function a plugin receives
 * carries no context, so it reaches the one kit there is). A C++ test holds
 * its kit in a dvrkit::Guard, which destroys it however the test returns; a
 * C test calls DvrKitReset before it creates its kit. Every function
 * may be called from any thread; DvrKitLoad, DvrKitOpen, DvrKitClose,
 * DvrKitUnload and the deliveries other than broadcasts on a thread are
 * meant for the test's own thread, which stands for the core's main thread
 * (for parent packets, the core's I/O thread).
 *
 * It includes the whole SDK (plugin_sdk.h).
 *
 * Link the static library dvrtestkit (CMake target dvrcore::testkit,
 * pkg-config package dvrcore-testkit). It is C++ inside: a C test links
 * the C++ runtime too, which both packages name. Plain C99; usable from C++.
 */
#ifndef DVRCORE_TESTKIT_H
#define DVRCORE_TESTKIT_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "plugin_sdk.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct DvrKit DvrKit;

/* The entry points of a plugin linked into the test; NULL for one that the
 * plugin does not export (only Load is required). */
typedef struct DvrKitEntries {
    PluginEntry Load, Unload, Open, Close, Read, Write, Seek, IOCTL;
} DvrKitEntries;

/* Returned by a delivery that the core would not make: the plugin does not
 * subscribe to the event, lacks the entry point or its enable flag, a
 * packet does not address it, or it has not been loaded (or is closed). */
#define DVR_KIT_NOT_DELIVERED (-2147483647 - 1)

/* The result the test chooses for a kind of event (DvrKitSetResult). */
#define DVR_KIT_AS_CORE 0x7fffffff /* answer as the core would (the default) */
enum DvrKitEventKind {
    kDvrKitQueued = 0,  /* events for the event queue, documents included */
    kDvrKitStream,      /* stream events (category 0 with kEventTypeBit24) */
    kDvrKitLogLine,     /* log lines */
    kDvrKitBroadcast,   /* events with sourceId 0 */
    kDvrKitParent,      /* kEventSendToParent */
    kDvrKitEventKinds,  /* the number of kinds above, whose results the test may choose */
    /* Recorded kinds whose answer is always the core's: */
    kDvrKitRelease = 16, /* kEventRelease */
    kDvrKitBlockTag,     /* kEventBlockTag */
    kDvrKitLevelQuery    /* a level query (recorded apart, see DvrKitLevelQueryAt) */
};

/* The thread that sent an event. */
enum DvrKitThread {
    kDvrKitTestThread = 0, /* the thread that created the kit (the core's main thread) */
    kDvrKitWorkerThread,   /* the worker thread (IOCTL kIoctlWorkerThread) */
    kDvrKitReaderThread,   /* the reader thread (its one Read) */
    kDvrKitBroadcastThread,/* a broadcast delivered on a thread of its own */
    kDvrKitOtherThread     /* any other thread, such as one the plugin started */
};

/* One event as the plugin sent it, and the answer it got. */
typedef struct DvrKitEvent {
    uint32_t sequence;    /* 0, 1, 2, ... in the order the kit received them */
    uint32_t flags, type, sourceId, tag;
    int32_t level;        /* the record's level (log lines) */
    uint8_t streamStart;
    uint32_t dataLength;
    const void* data;     /* a copy of the payload with a NUL after it; NULL when none;
                             for kEventRelease the address given back (not read) */
    int32_t result;       /* what out->result was set to (the level for a level query) */
    int thread;           /* enum DvrKitThread */
    pthread_t threadId;
    int kind;             /* enum DvrKitEventKind */
} DvrKitEvent;

/* What the plugin answered to a delivery. */
typedef struct DvrKitReply {
    int32_t error;        /* the reply record's error */
    uint32_t keep;        /* Write and kIoctlUpdateConfig: the keep it answered */
    const void* data;     /* the buffer the plugin was handed (the core's copy) */
    uint32_t dataLength;
} DvrKitReply;

/* ---- Life of the kit and of its plugin ---------------------------------- */

/* A new kit with no plugin yet; NULL when another kit still exists (a
 * line on standard error then says so). The first kit of a process
 * installs the core's crash report there (see DvrKitRunInChild), and each
 * kit watches the calls on its creating thread as the core's watchdog
 * watches its main thread (see DvrKitSetTimeLimit). */
DvrKit* DvrKitCreate(void);
/* Destroys the kit that is still alive in this process, if any, as
 * DvrKitDestroy does: for a test that cannot be sure the one before it
 * destroyed its kit (a C test that returned early). */
void DvrKitReset(void);
/* Closes and unloads the plugin when the test has not, ends every thread
 * the kit started, frees every buffer (leaked ones too) and the kit. */
void DvrKitDestroy(DvrKit* kit);

/* Several plugins: each DvrKitOpenLibrary or DvrKitUseEntries before
 * DvrKitLoad adds one to the kit's list, and from then on every call acts
 * on all of them in the core's order (Load and Open in list order, Close
 * and Unload in the close order), every delivery reaches each plugin the
 * core would give it to, in list order, and returns the first result that
 * is not 0 (its `reply` is the first plugin's). See DvrKitRunQueue for the
 * events they send each other. */

/* Opens the library at `path` as the core does (dlopen RTLD_NOW) and looks
 * up its entry points. 0 on success; -1 when it cannot be opened or has no
 * Load, with the core's message in DvrKitMessage, or after DvrKitLoad. */
int DvrKitOpenLibrary(DvrKit* kit, const char* path);
/* Takes the entry points of a plugin linked into the test; `filename`
 * names it in messages ("hello.so"). 0, or -1 when `entries` has no Load. */
int DvrKitUseEntries(DvrKit* kit, const char* filename, const DvrKitEntries* entries);
/* The number of plugins added, accepted or not. */
size_t DvrKitPluginCount(const DvrKit* kit);

/* Calls each plugin's Load and judges the reply with the loader's own rule
 * (an ID that an earlier plugin took is refused). 0 when the core would
 * accept every plugin; otherwise -1 with the core's message for the last
 * refusal in DvrKitMessage (a refused plugin is released, as the core
 * releases it, and the others go on). On acceptance the default log level
 * is recorded and the worker thread started when the plugin asks for one
 * and exports IOCTL. */
int DvrKitLoad(DvrKit* kit);
/* The Load reply of the first plugin, or of the plugin at `index`, as the
 * plugin filled it in; NULL before DvrKitLoad. */
const _LoadParmsOut* DvrKitLoadReply(const DvrKit* kit);
const _LoadParmsOut* DvrKitLoadReplyAt(const DvrKit* kit, size_t index);
/* The core's message for the last refusal of the library or its Load; "". */
const char* DvrKitMessage(const DvrKit* kit);

/* Calls Open (when exported) and returns its result, then starts the reader
 * thread when the plugin asked for one and exports Read. */
int DvrKitOpen(DvrKit* kit);
/* From here on every queued event and broadcast the plugin sends is
 * refused with 1, as by a stopping core; then Close is called (when
 * exported) and every broadcast thread waited for. Returns Close's result. */
int DvrKitClose(DvrKit* kit);
/* Waits for the worker and reader threads to return, calls Unload (when
 * exported) and releases the library. Whatever the plugin still holds then
 * is reported, one line per buffer in the core's words ("address 0x...
 * leaked by plugin 00210000"). Returns Unload's result. */
int DvrKitUnload(DvrKit* kit);

/* ---- What the core catches ------------------------------------------------ */

/* The core's watchdog reports an entry point that has held its main thread
 * (here: the kit's creating thread, in Load, Open, Write, IOCTL, a Read on
 * it, Close or Unload) for `thresholdMs`, again every `repeatMs` while the
 * call lasts, and once when it returns, in its own words ("plugin x.so has
 * been in Write on the main loop for 10 s: no event is delivered
 * meanwhile"). Each line is a report (DvrKitReport) and goes to standard
 * error. The defaults are the core's, 10000 and 60000; a report is late by
 * at most a tenth of the smaller. The call itself is never interrupted. */
void DvrKitSetTimeLimit(DvrKit* kit, int thresholdMs, int repeatMs);
/* The number of calls that passed the time limit so far. */
size_t DvrKitStallCount(DvrKit* kit);

/* Runs body(context) in a child process and waits up to `timeoutMs` for it
 * (0: no limit), so that a crash or a hang fails this one test and the
 * next ones go on. Call it with no kit alive; the body creates its own.
 * The child's standard output and error pass through the calling process
 * (on a pseudo-terminal, so that the core's crash report, which goes to a
 * terminal only, is shown): a crash in a plugin reads as in the core,
 * "crash: SIGSEGV (signal 11) at address 0x0 in plugin x.so, in its Write,
 * on the main thread (x.so+0x1b08)", and the child ends by that signal.
 * Returns 0 when the body returned 0; otherwise -1, with `outcome` (NUL
 * ended, cut to `outcomeSize`) saying how it ended ("the test body returned
 * 1", "the test body ended by signal 11 (SIGSEGV)", "the test body did not
 * end within 2000 ms and was killed") followed by the crash report's first
 * line and the kit's reports of calls past their time limit, one a line.
 * Builds under a sanitizer leave the crash report to the sanitizer. */
typedef int (*DvrKitBody)(void* context);
int DvrKitRunInChild(DvrKitBody body, void* context, int timeoutMs, char* outcome, size_t outcomeSize);

/* ---- What the core knows ------------------------------------------------- */

/* Sets the log level of a source (as core.xml would), which level queries
 * then return; kLogLevelUnset clears it. A level set before DvrKitLoad
 * wins over the plugin's default, as one from core.xml does. */
void DvrKitSetLogLevel(DvrKit* kit, uint32_t sourceId, int level);
/* With a parent (the default) sends to the parent are accepted and kept;
 * without one they are refused with 1, as by a core running stand-alone. */
void DvrKitSetParent(DvrKit* kit, int connected);
/* While set, stream events are refused with kEventThrottled, as under
 * memory pressure. */
void DvrKitSetThrottled(DvrKit* kit, int throttled);
/* The result of every following event of `kind` (enum DvrKitEventKind);
 * DVR_KIT_AS_CORE answers as the core again. A refused stream event closes
 * its stream, as in the core. Level queries and releases are always
 * answered as the core answers them. */
void DvrKitSetResult(DvrKit* kit, int kind, int result);
/* The product family and version that core.xml names (default "" and "").
 * The strings are copied. */
void DvrKitSetProduct(DvrKit* kit, const char* family, const char* version);

/* ---- Time ------------------------------------------------------------------ */

/* The core's clock (its Now, steady-clock nanoseconds), which times Load
 * and Open and the release delay of throttling. It follows the steady
 * clock until the test sets it; from then on it reads what the test set,
 * moved on only by DvrKitAdvanceClock. A plugin's own reads of the clock
 * are not the core's and cannot be driven (see DvrKitThreadCpuOver). */
int64_t DvrKitNow(DvrKit* kit);
void DvrKitSetClock(DvrKit* kit, int64_t nanoseconds);
void DvrKitAdvanceClock(DvrKit* kit, int64_t milliseconds);
/* One memory check of the core's housekeeping tick, memory low or not, on
 * the core's clock: stream events are refused with kEventThrottled from a
 * low check to the next sufficient one, and the memory status document
 * goes to the plugins when throttling starts and when memory has stayed
 * sufficient for the release delay (60 s), each with the core's line as a
 * report ("available system memory is low, throttling video", "available
 * system memory ok, not throttling video"). 1 when it sent the document. */
int DvrKitHousekeepingCheck(DvrKit* kit, int memoryLow);
/* The CPU time in nanoseconds that `thread` (a DvrKitEvent's threadId, say)
 * used while the caller slept for `intervalMs`; -1 when its clock cannot
 * be read. A worker that waits uses next to none; one that spins on a
 * wait with the wrong clock uses about the whole interval. */
int64_t DvrKitThreadCpuOver(pthread_t thread, int intervalMs);

/* ---- Deliveries ----------------------------------------------------------- */
/* Each returns the entry point's result, or DVR_KIT_NOT_DELIVERED. `reply`
 * may be NULL. */

/* A queued event, as the core's main loop delivers it: the core's copy of
 * the payload goes to Write when the plugin subscribes to it, or, for a
 * configuration document (kEventFlagConfig) from another source, to IOCTL
 * kIoctlUpdateConfig whatever the masks say. */
int DvrKitDeliver(DvrKit* kit, const _EventParmsIn* event, DvrKitReply* reply);
/* An XML document of `senderId` with `flags` (kEventFlagConfig for a
 * configuration document, a category bit for a subscribed one), of type
 * kEventTypeXml | kEventTypeBit24 and without its NUL, delivered as above. */
int DvrKitDeliverDocument(DvrKit* kit, uint32_t senderId, uint32_t flags, const char* text,
                          DvrKitReply* reply);
/* core.xml as the core builds and sends it: the throttling setting, the
 * Core module with the core's row and the plugin's, then the product. */
int DvrKitDeliverCoreDocument(DvrKit* kit, DvrKitReply* reply);
/* The memory status document (kEventFlagStatus) with the given state and
 * the current time. */
int DvrKitDeliverMemoryStatus(DvrKit* kit, int throttled, DvrKitReply* reply);
/* A packet from the parent, header included (`length` bytes, the header's
 * length equal to it), to IOCTL kIoctlIpcPacket when its target addresses
 * the plugin. Identity and stop packets never reach a plugin. The plugin
 * sees a copy that is freed when the call returns. */
int DvrKitDeliverPacket(DvrKit* kit, const void* packet, uint32_t length, DvrKitReply* reply);
/* A broadcast (sourceId 0) to Read when the plugin reads and subscribes to
 * it, with a copy of the payload freed after the call. With `onThread` 0
 * Read runs on the calling thread and its result is returned; otherwise it
 * runs on a thread of its own, as in the core, and 0 is returned at once. */
int DvrKitBroadcast(DvrKit* kit, const _EventParmsIn* event, int onThread);
/* Waits for every broadcast thread started so far to return. */
void DvrKitWaitBroadcasts(DvrKit* kit);

/* ---- Several parties -------------------------------------------------------- */

/* Sends `event` as its sourceId: as the core (kCoreSourceId), as any
 * plugin's source, or as a broadcast (sourceId 0, kEventBlockTag among
 * them). It is routed, answered and recorded as a plugin's event is, on
 * the calling thread; a broadcast then reaches the plugins' Read on
 * threads of their own. The payload is copied. Returns the answer's
 * result. */
int DvrKitSend(DvrKit* kit, const _EventParmsIn* event);
/* Delivers the queued events that the plugins (and DvrKitSend) sent and
 * the kit accepted, in order, as the core's main loop does: to every
 * subscribed plugin, the sender included, and a configuration document by
 * IOCTL to every plugin but its sender. Events that these deliveries queue
 * are delivered too, until the queue is empty (at most 100000, then a
 * report). Returns the number of events delivered. Without it nothing a
 * plugin sends reaches another. */
size_t DvrKitRunQueue(DvrKit* kit);
/* With routing on (default off) a broadcast that a plugin sends and the
 * kit accepts reaches the plugins' Read, on threads of their own, at once,
 * as in the core. */
void DvrKitSetRouting(DvrKit* kit, int on);

/* A burst: `threads` threads, started together, each broadcast `perThread`
 * times to the plugins' Read, which runs on them as on the core's handler
 * threads, side by side (and beside whatever the test's thread does
 * meanwhile). With a tag in `event` every broadcast gets a tag of its own:
 * tag, tag + 1, ... up to tag + threads * perThread - 1. Returns the number
 * of broadcasts delivered, when all threads have ended. */
size_t DvrKitBroadcastBurst(DvrKit* kit, const _EventParmsIn* event, int threads, int perThread);
/* Sends from many parties at once: `threads` threads, started together,
 * each send `event` `perThread` times through DvrKitSend, as its sourceId,
 * every send with a tag of its own when `event` has one (as above). A
 * broadcast among them reaches the plugins' Read on a thread of its own, at
 * once; queued events wait for DvrKitRunQueue. Returns the number of sends
 * answered kEventOk, when all threads and the broadcast threads they
 * started have ended. */
size_t DvrKitSendBurst(DvrKit* kit, const _EventParmsIn* event, int threads, int perThread);
/* Checks that each tag from `firstTag` to firstTag + count - 1 got exactly
 * `each` accepted answers (events of a plugin with that tag). Returns the
 * number of tags that did not; the first of them is reported
 * (DvrKitReport: "tag 7 has 0 accepted answers, not 1"). */
size_t DvrKitCheckTaggedAnswers(DvrKit* kit, uint32_t firstTag, size_t count, size_t each);

/* A malloc packet for the parent link: the header {16 + payloadLength,
 * target, kind, extra} and the payload. Its size goes to *length. */
void* DvrKitBuildPacket(uint32_t kind, uint32_t target, uint32_t extra, const void* payload,
                        uint32_t payloadLength, uint32_t* length);

/* ---- What the plugin did --------------------------------------------------- */
/* Pointers returned stay valid until DvrKitDestroy. */

/* Every event recorded so far, in order. Level queries are not among them
 * (every log call makes one): they are recorded apart, see
 * DvrKitLevelQueryAt. */
size_t DvrKitEventCount(DvrKit* kit);
const DvrKitEvent* DvrKitEventAt(DvrKit* kit, size_t index);
/* The next event not yet taken by this function whose flags hold every bit
 * of `flags` and whose type holds every bit of `type` (0 and 0: any
 * event), waiting up to `timeoutMs` milliseconds for it; the events passed
 * over are taken too. NULL at the time-out. */
const DvrKitEvent* DvrKitNextEvent(DvrKit* kit, uint32_t flags, uint32_t type, int timeoutMs);

/* The next event of `kind` (enum DvrKitEventKind, -1: any) sent from a
 * thread of `thread` (enum DvrKitThread, -1: any) after the last one that
 * this function returned for the same two, waiting up to `timeoutMs`
 * milliseconds for it; NULL at the time-out. Each pair keeps its own
 * place, apart from DvrKitNextEvent's. */
const DvrKitEvent* DvrKitNextEventFrom(DvrKit* kit, int kind, int thread, int timeoutMs);

/* The level queries the plugins made, in order, each with its source and
 * the level it was answered (`result`); their own sequence numbers. */
size_t DvrKitLevelQueryCount(DvrKit* kit);
const DvrKitEvent* DvrKitLevelQueryAt(DvrKit* kit, size_t index);

/* The log lines the plugin sent: text (without its NUL) and level. */
size_t DvrKitLogCount(DvrKit* kit);
const char* DvrKitLogLine(DvrKit* kit, size_t index, int* level);
/* The packets the plugin sent to the parent and the kit accepted. */
size_t DvrKitPacketCount(DvrKit* kit);
const void* DvrKitPacket(DvrKit* kit, size_t index, uint32_t* length);
/* The kit's reports, in the core's words where the core logs the same: a
 * rejected library or Load, a failed call ("plugin x.so write returned 1
 * error 0"), a refused null parent buffer, a release of a buffer the plugin
 * does not hold, the leak report after Unload. */
size_t DvrKitReportCount(DvrKit* kit);
const char* DvrKitReport(DvrKit* kit, size_t index);
/* The number of buffers the plugins hold (kept and not yet released). */
size_t DvrKitHeldCount(DvrKit* kit);

#ifdef __cplusplus
}

#include <memory>
#include <string>
#include <utility>

namespace dvrkit {

/* A kit that is destroyed when the test's scope ends, also by a failed
 * assertion that returns early: Guard kit(DvrKitCreate()). */
struct Destroyer {
    void operator()(DvrKit* kit) const { DvrKitDestroy(kit); }
};
using Guard = std::unique_ptr<DvrKit, Destroyer>;

/* DvrKitRunInChild for a callable that returns true when the body passed:
 * "" when it did, otherwise the outcome. With GoogleTest:
 *   EXPECT_EQ(dvrkit::RunInChild([] { ...; return !::testing::Test::HasFailure(); }, 5000), "");
 */
template <typename Body>
std::string RunInChild(Body body, int timeoutMs)
{
    char outcome[2048];
    auto run = [](void* context) { return (*static_cast<Body*>(context))() ? 0 : 1; };
    if (DvrKitRunInChild(run, &body, timeoutMs, outcome, sizeof outcome) == 0)
        return std::string();
    return outcome;
}

}  /* namespace dvrkit */
#endif

#endif /* DVRCORE_TESTKIT_H */
