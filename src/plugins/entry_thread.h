// The plugin threads the core starts: a worker or a reader is one entry
// point call, and the thread ends when the call returns.
#pragma once

#include <thread>

#include "dvrcore/plugin.h"

// The records are built on the new thread, so they live exactly as long as
// the call. The entry pointer is copied: the plugin record may move meanwhile.
template <typename Request, typename Reply>
std::thread StartEntryThread(PluginEntry entry, Request (*makeRequest)(), Reply (*makeReply)())
{
    return std::thread([entry, makeRequest, makeReply] {
        Request request = makeRequest();
        Reply reply = makeReply();
        entry(&request, &reply);  // the result is of no interest
    });
}
