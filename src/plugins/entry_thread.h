// The plugin threads the core starts: a worker or a reader is one entry
// point call, and the thread ends when the call returns.
#pragma once

#include <thread>

#include "dvrcore/plugin.h"
#include "faults/core_thread.h"
#include "plugins/plugin_door.h"

// The records are built on the new thread, so they live exactly as long as
// the call. The entry pointer is copied: the plugin record may move meanwhile.
// `kind`, `library` and `point` describe the thread and its call to the
// fault reports.
template <typename RequestRecord, typename ReplyRecord>
std::thread StartEntryThread(PluginEntry entry, faults::ThreadKind kind, uint16_t library, faults::EntryPoint point,
                             RequestRecord (*makeRequest)(), ReplyRecord (*makeReply)())
{
    return std::thread([entry, kind, library, point, makeRequest, makeReply] {
        faults::CoreThread thread(kind);
        RequestRecord request = makeRequest();
        ReplyRecord reply = makeReply();
        CallEntry(entry, library, point, request, reply);  // the result is of no interest
    });
}
