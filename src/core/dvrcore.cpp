// Construction and destruction of the core object, its clock, its log
// sink, the stop request and the event entry that plugins receive.
#include "core/dvrcore.h"

#include <chrono>
#include <cstdlib>

#include "core/housekeeping.h"
#include "core/stop_signals.h"
#include "faults/plugin_call.h"
#include "log/console_sink.h"

dvrcore* theCore = nullptr;

const char* BuiltInVersion() { return DVR_VERSION; }

// Plugins call in from C: no exception may unwind into their frames. Each
// path that allocates puts its own state back and answers -1; this is the
// last guard for anything those paths did not foresee.
extern "C" int CoreEventEntry(_EventParmsIn* in, _EventParmsOut* out)
{
    faults::EventFunctionCall call;  // a fault in here is reported as the event function's
    try {
        return theCore->PluginEvent(in, out);
    } catch (...) {
        out->result = kEventNoMemory;
        return 0;
    }
}

dvrcore::dvrcore(const std::string& exePath)
    : pluginHost({this, CoreEventEntry, [this] { return Now(); }, sourceNames, levels}),
      housekeepingTimer(ioService, kHousekeepingPeriod),
      // A stop packet stops the core, and so does the parent's going, noted
      // first for the stop sequence; any other packet goes to a plugin.
      parentLink(ioService, {[this] { RequestStop(); },
                             [this] {
                                 pipeDisconnected.store(true);
                                 RequestStop();
                             },
                             pluginHost}),
      exePath(exePath)
{
    theCore = this;
}

dvrcore::~dvrcore()
{
    ReportLeakedBuffers();
}

void dvrcore::WriteLogLine(uint32_t sourceId, int level, const char* text, uint32_t maxLength)
{
    WriteToConsoleSink(sourceNames, colourConsole, sourceId, level, text, maxLength);
}

int64_t dvrcore::Now()
{
    using namespace std::chrono;
    return duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
}

void dvrcore::RequestStop()
{
    stopRequested.store(true);
    eventQueue.WakeConsumer();
    parentLink.WakeIdentityWait();
}
