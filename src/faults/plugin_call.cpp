/*
 * Holds each thread's call record and turns its enum values into the words the reports print.
 */
#include "faults/plugin_call.h"

namespace faults {

// Zero-initialised, so a thread that never sets its kind reads as kForeign, with entry kNone and
// library 0.
__thread ThreadFaultState tFaultState __attribute__((tls_model("initial-exec"))) = {};

const char* EntryName(EntryPoint entry)
{
    switch (entry) {
    case EntryPoint::kLoad: return "Load";
    case EntryPoint::kOpen: return "Open";
    case EntryPoint::kWrite: return "Write";
    // The three IOCTL entries share one word, so code that must tell them apart needs the enum
    // value, not this text.
    case EntryPoint::kConfigIoctl:
    case EntryPoint::kIpcIoctl:
    case EntryPoint::kWorkerIoctl: return "IOCTL";
    case EntryPoint::kRead:
    case EntryPoint::kHandlerReads: return "Read";
    case EntryPoint::kClose: return "Close";
    case EntryPoint::kUnload: return "Unload";
    case EntryPoint::kConstructors: return "constructors";
    case EntryPoint::kDestructors:
    case EntryPoint::kStopDestructors: return "destructors";
    case EntryPoint::kJoinReader: return "Read (reader thread)";
    case EntryPoint::kJoinWorker: return "IOCTL (worker thread)";
    case EntryPoint::kNone: break;
    }
    // Reached for kNone and also for a byte that matches no enumerator, since CallEntry casts
    // whatever the low eight bits hold; the result is never null.
    return "no entry point";
}

const char* ThreadName(ThreadKind kind)
{
    switch (kind) {
    case ThreadKind::kMain: return "the main thread";
    case ThreadKind::kIo: return "the I/O thread";
    case ThreadKind::kWorker: return "its worker thread";
    case ThreadKind::kReader: return "its reader thread";
    case ThreadKind::kHandler: return "a broadcast handler thread";
    case ThreadKind::kWatchdog: return "the watchdog thread";
    case ThreadKind::kSaver: return "the core.xml writer thread";
    case ThreadKind::kForeign: break;
    }
    return "a thread the core did not start";
}

}  // namespace faults
