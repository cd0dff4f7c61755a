// What each core thread is and which plugin entry point it is inside: the
// per-thread record that the crash handler reads on the faulting thread and
// the watchdog reads from its own thread.
//
// The record lives in static thread-local storage (initial-exec model): it
// is reached by a fixed offset from the thread pointer, without a call and
// without allocation, so a signal handler may read it and a plugin call
// costs two plain stores.
#pragma once

#include <cstdint>

namespace faults {

// The kinds of thread, as the reports name them. A thread the core did not
// start (one a plugin started, or a library's) keeps kForeign.
enum class ThreadKind : uint8_t { kForeign = 0, kMain, kIo, kWorker, kReader, kHandler, kWatchdog, kSaver };

// What a thread is inside. The real entry points are followed by the steps
// of the stop that wait on a plugin without calling it.
enum class EntryPoint : uint8_t {
    kNone = 0,
    kLoad,
    kOpen,
    kWrite,
    kConfigIoctl,   // IOCTL code 2 on the main loop
    kIpcIoctl,      // IOCTL code 4 on the I/O thread
    kWorkerIoctl,   // IOCTL code 1 on the worker thread
    kRead,
    kClose,
    kUnload,
    kConstructors,      // dlopen runs the library's initialisers (and those of what it brings in)
    kDestructors,       // dlclose of a rejected plugin runs its finalisers
    kStopDestructors,   // the stop's dlclose runs the finalisers
    kJoinReader,    // the stop waits for the reader thread to end
    kJoinWorker,    // the stop waits for the worker thread to end
    kHandlerReads,  // the stop waits for broadcast handler threads
};

struct ThreadFaultState {
    uint32_t call;  // the call word, see PackCall; its entry is kNone between calls
    ThreadKind kind;
    int32_t eventDepth;  // >0 while the core's event function runs
};

extern __thread ThreadFaultState tFaultState __attribute__((tls_model("initial-exec")));

// The call word: bits 0-7 the entry point, 8-19 the library's index in the
// library table (below 4096), 20-31 the number of the thread's call, which
// tells two calls of one entry point apart.
constexpr uint32_t kCallSerialMask = 0xFFF00000u;
constexpr uint32_t kCallSerialStep = 0x00100000u;
constexpr uint32_t PackCall(uint32_t serialBits, uint16_t library, EntryPoint entry)
{
    return serialBits | (static_cast<uint32_t>(library) << 8) | static_cast<uint32_t>(entry);
}
constexpr EntryPoint CallEntry(uint32_t word) { return static_cast<EntryPoint>(word & 0xFF); }
constexpr uint16_t CallLibrary(uint32_t word) { return static_cast<uint16_t>((word >> 8) & 0xFFF); }

// Marks the calling thread as inside `entry` of the plugin whose library
// has index `library` for the scope's lifetime. Calls do not nest: the end
// of a scope leaves the thread outside any call. It costs a load and two
// stores, and runs around every delivery.
class PluginCall {
public:
    PluginCall(uint16_t library, EntryPoint entry)
        : idle_((tFaultState.call & kCallSerialMask) + kCallSerialStep)
    {
        Store(PackCall(idle_, library, entry));
    }
    ~PluginCall() { Store(idle_); }
    PluginCall(const PluginCall&) = delete;
    PluginCall& operator=(const PluginCall&) = delete;

private:
    // Relaxed: the watchdog only samples the word, and the crash handler
    // runs on this very thread (the compiler keeps the store before the call).
    static void Store(uint32_t word)
    {
        __atomic_store_n(&tFaultState.call, word, __ATOMIC_RELAXED);
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
    }
    uint32_t idle_;  // this call's number, no entry point
};

// Marks the core's event function as running on the calling thread.
class EventFunctionCall {
public:
    EventFunctionCall() { ++tFaultState.eventDepth; __atomic_signal_fence(__ATOMIC_SEQ_CST); }
    ~EventFunctionCall() { __atomic_signal_fence(__ATOMIC_SEQ_CST); --tFaultState.eventDepth; }
    EventFunctionCall(const EventFunctionCall&) = delete;
    EventFunctionCall& operator=(const EventFunctionCall&) = delete;
};

// The calling thread's call word, for the watchdog to sample.
inline const uint32_t* CurrentCallWord() { return &tFaultState.call; }

// Names for the reports: "Open", "IOCTL", ...; "main thread", "I/O thread", ...
const char* EntryName(EntryPoint entry);
const char* ThreadName(ThreadKind kind);

}  // namespace faults
