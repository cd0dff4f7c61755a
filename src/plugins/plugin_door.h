// The one door into plugin code. Every call of a plugin entry point, and
// every step that runs a library's own code or waits on it (dlopen runs its
// constructors, dlclose its destructors, a join waits for its thread), goes
// through here, marked for the fault reports (faults::PluginCall) as inside
// that entry point of that plugin's library; a crash or a stall in there is
// then reported under the plugin's name.
//
// Header-only and inline: the main loop's Write runs through it for every
// queued event and plugin, so a call costs what the mark costs (a load and
// two stores) and the call itself; nothing is allocated, nothing indirect.
// The test kit passes through the same door with a reporter of its own.
#pragma once

#include <cstdint>
#include <utility>

#include "dvrcore/plugin.h"
#include "faults/plugin_call.h"
#include "log/core_log.h"
#include "plugins/plugin_info.h"

// Runs `step` on the calling thread as inside `point` of the library with
// index `library` (faults/library_table.h); returns what `step` returns.
// For the steps that are no entry point call: dlopen, dlclose, the joins.
template <typename Step>
inline decltype(auto) RunInPlugin(uint16_t library, faults::EntryPoint point, Step&& step)
{
    faults::PluginCall call(library, point);
    return std::forward<Step>(step)();
}

// Calls `entry` (not null) with the two records, marked as `point` of
// `library`; returns the entry point's result. The records stay the
// caller's; the plugin may write to `reply` only.
template <typename Request, typename Reply>
inline int CallEntry(PluginEntry entry, uint16_t library, faults::EntryPoint point, Request& request, Reply& reply)
{
    faults::PluginCall call(library, point);
    return entry(&request, &reply);
}

// The non-zero-result line of the core: at debug, with the plugin's file
// name, the result and the reply's error, in `failureFormat`'s words.
struct LogFailureAtDebug {
    void operator()(const char* failureFormat, const char* filename, int result, int32_t error) const
    {
        CoreLog(kLogDebug, failureFormat, filename, result, error);
    }
};

// Calls `entry` (not null) of `plugin` as CallEntry does; when the result
// or reply.error is non-zero, `report` gets `failureFormat` (a printf
// format taking the file name, the result and the error) with those three.
// Returns the result. A failure is only reported: what follows is the
// caller's.
template <typename Request, typename Reply, typename Report = LogFailureAtDebug>
inline int CallAndReport(const PLUGININFO& plugin, PluginEntry entry, faults::EntryPoint point, Request& request,
                         Reply& reply, const char* failureFormat, Report&& report = Report())
{
    const int result = CallEntry(entry, plugin.library, point, request, reply);
    if (result != 0 || reply.error != 0)
        report(failureFormat, plugin.filename.c_str(), result, reply.error);
    return result;
}
