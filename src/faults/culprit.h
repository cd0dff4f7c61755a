// Whose code a fault is blamed on: decided once per fault, on the faulting
// thread, and read by both the crash report's line and the crash ledger's,
// so the two can never name different plugins for one fault.
#pragma once

#include <cstdint>

#include "faults/library_table.h"
#include "faults/plugin_call.h"

namespace faults {

// The rule that decided, in the order it is applied.
enum class Blame : uint8_t {
    kPluginCode,     // the instruction lies in `plugin`'s library
    kEventFunction,  // the core's event function runs, called from `caller` or a plugin's thread
    kInitOrFini,     // `caller`'s constructors or destructors run code of no recorded library
    kInsideCall,     // code of another library (or unknown) runs during `caller`'s call
    kPluginThread,   // a plugin's own thread with no core code on it; `plugin` is the nearest frame
    kCore,           // none of the above: the core itself
};

struct Culprit {
    Blame blame = Blame::kCore;
    uint16_t plugin = kNoLibrary;          // the plugin blamed (kNoLibrary: none, e.g. the core)
    uint16_t caller = kNoLibrary;          // the plugin whose entry point is under way, if any
    uint16_t library = kNoLibrary;         // the recorded library holding the instruction, if any
    EntryPoint entry = EntryPoint::kNone;  // the entry point under way
    const char* thread = "";               // the faulting thread as the reports name it

    // The entry point under way when it is the blamed plugin's own call
    // (kNone otherwise): the ledger's entry field.
    EntryPoint OwnEntry() const { return caller != kNoLibrary && caller == plugin ? entry : EntryPoint::kNone; }
};

// The culprit of a fault at `pc` on the calling thread: the plugin whose
// library holds the instruction; else, while a plugin's call is under way,
// the core's event function (when it runs) or a library the plugin called,
// both blamed on that plugin; else, on a thread a plugin started, the core's
// event function when it runs (no plugin blamed), or the plugin `nearest`
// the top of the stack (kNoLibrary when the stack was not walked or has core
// code on it); else the core itself. Async-signal-safe: reads the thread's
// fault state and the library table only.
Culprit BlameFault(uintptr_t pc, uint16_t nearest);

}  // namespace faults
