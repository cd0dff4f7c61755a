#include "faults/culprit.h"

namespace faults {

namespace {

// A plugin's constructors run before its library is recorded: an address
// in no recorded library is then the plugin's own code or that of a
// library it brought in.
bool InLibraryInitOrFini(EntryPoint entry)
{
    return entry == EntryPoint::kConstructors || entry == EntryPoint::kDestructors ||
           entry == EntryPoint::kStopDestructors;
}

}  // namespace

Culprit BlameFault(uintptr_t pc, uint16_t nearest)
{
    Culprit culprit;
    culprit.entry = CallEntry(tFaultState.call);
    culprit.caller = culprit.entry != EntryPoint::kNone ? CallLibrary(tFaultState.call) : kNoLibrary;
    culprit.library = FindLibrary(pc);
    const bool foreign = tFaultState.kind == ThreadKind::kForeign;
    culprit.thread = foreign ? "a thread a plugin started" : ThreadName(tFaultState.kind);
    if (IsPlugin(culprit.library)) {
        culprit.blame = Blame::kPluginCode;
        culprit.plugin = culprit.library;
    } else if (tFaultState.eventDepth > 0 && (culprit.caller != kNoLibrary || foreign)) {
        culprit.blame = Blame::kEventFunction;
        culprit.plugin = culprit.caller;
    } else if (culprit.caller != kNoLibrary) {
        const bool initOrFini = culprit.library == kNoLibrary && InLibraryInitOrFini(culprit.entry);
        culprit.blame = initOrFini ? Blame::kInitOrFini : Blame::kInsideCall;
        culprit.plugin = culprit.caller;
    } else if (nearest != kNoLibrary) {
        culprit.blame = Blame::kPluginThread;
        culprit.plugin = nearest;
    }
    return culprit;
}

}  // namespace faults
