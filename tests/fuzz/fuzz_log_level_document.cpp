// Configuration documents of arbitrary text applied by the core, as a
// plugin may send them. Beyond crashes, hangs and leaks it checks that
// every level stays in -1 to 100, that core.xml is rewritten whenever a
// level changed (a document may also change one and set it back), and
// that the rewritten core.xml reads back as the levels in force.
#include <cstdint>
#include <string>

#include "fuzz_core.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size)
{
    using namespace fuzzcore;
    QuietCore& core = Core();
    RemoveWorkFiles();
    ResetCore(core);
    // A few levels already set, so that documents can also leave them alone.
    core.SetLogLevel(0, 25);
    core.SetLogLevel(3, 50);
    core.SetLogLevel(254, -1);
    int8_t before[kLogLevelSlots];
    for (uint32_t i = 0; i < kLogLevelSlots; ++i)
        before[i] = core.LogLevelAt(i);

    core.ApplyLogLevelDocument(std::string(reinterpret_cast<const char*>(data), size));
    core.documents.coreSaves.WaitUntilSaved();  // a changing document is saved by the writer thread
    CheckLevelRange(core);
    bool changed = false;
    for (uint32_t i = 0; i < kLogLevelSlots; ++i)
        changed = changed || core.LogLevelAt(i) != before[i];
    Check(!changed || WorkFileExists("core.xml"), "core.xml is rewritten when a level changed");
    if (WorkFileExists("core.xml"))
        CheckCoreXmlReadsBack(core);
    ResetCore(core);
    return 0;
}
