// Broadcast handler threads.
//
// A handler thread runs one plugin's Read for one broadcast. The threads are
// detached, but the stop sequence still waits for them before any library is
// unloaded: every thread is counted in the handler table from before it
// starts until after its Read has returned, and so is every broadcast's walk
// of the plugin list. Broadcasts run normally while the plugins are closed (a
// plugin may announce from its Close that it goes away); StopHandlerThreads,
// once the close pass is over, refuses every new broadcast, makes a thread
// waiting on its mailbox for a buffer that nobody will release any more give
// up, and waits for the rest. A plugin whose Read never returns still holds
// up the stop, just as its reader thread would.
//
// A thread that cannot be started (a 32-bit address space holds only some
// hundreds of thread stacks, and handler threads that wait on their
// mailboxes pile up while the main loop is behind) costs its plugin the
// broadcast, with a line naming it; the walk goes on with the other plugins,
// and the broadcast is answered -1, so that the sender knows that not every
// plugin got it. Each thread runs its Read as soon as it starts: holding the
// threads until the walk knew all had started would make every handler of a
// broadcast to several plugins sleep and wake once more, for a failure that
// is rare.
#include "events/handler_threads.h"

#include <cstdlib>
#include <exception>
#include <new>
#include <thread>

#include "core/dvrcore.h"
#include "events/payload_copy.h"
#include "events/selector.h"
#include "faults/core_thread.h"
#include "faults/library_table.h"
#include "log/core_log.h"
#include "plugins/plugin_records.h"

namespace {

// The handler thread's procedure: its entry (and mailbox) lives as long as
// the Read, and its end ends the thread's count. The copy, never a mailbox's
// buffer, is freed before.
void RunHandlerThread(HandlerThreads& handlers, PluginEntry read, uint32_t length, void* copy, uint32_t tag)
{
    HandlerThreads::ThreadEntry entry(handlers);
    _ReadParmsIn request = BroadcastReadRecord(length, copy, tag);
    _ReadParmsOut reply = BlankRecord<_ReadParmsOut>();
    {
        // For the fault reports: whose Read this thread runs, and how many run.
        faults::CoreThread thread(faults::ThreadKind::kHandler);
        const uint16_t library = faults::FindLibrary(reinterpret_cast<uintptr_t>(read));
        faults::HandlerReadBegins(library);
        faults::PluginCall call(library, faults::EntryPoint::kRead);
        read(&request, &reply);
        faults::HandlerReadEnds(library);
    }
    std::free(copy);
}

// Counted by the caller (ReserveThread); the count ends with the thread, or
// here when it cannot be started (then false).
bool StartHandlerThread(HandlerThreads& handlers, const PLUGININFO& plugin, const _EventParmsIn& event)
{
    void* copy = CopyPayload(event.data, event.dataLength);
    // Without a copy (none asked for, or none could be allocated) the plugin
    // is told that there is nothing to read, never to read a null buffer.
    uint32_t length = copy != nullptr ? event.dataLength : 0;
    PluginEntry read = plugin.Read;
    uint32_t tag = event.tag;
    try {
        std::thread([&handlers, read, length, copy, tag] { RunHandlerThread(handlers, read, length, copy, tag); })
            .detach();
    } catch (const std::exception& error) {  // std::system_error, or std::bad_alloc for its state
        std::free(copy);
        handlers.ThreadEnded();
        CoreLog(kLogError, "plugin %s broadcast thread could not be started: %s", plugin.filename.c_str(),
                error.what());
        return false;
    }
    return true;
}

// Starts the thread of every matching plugin; true when none failed.
bool StartMatchingThreads(dvrcore& core, const _EventParmsIn& event)
{
    const uint32_t selector = BroadcastSelector(event.type);
    bool everyOne = true;
    core.ForEachPlugin([&](const PLUGININFO& plugin) {
        if (plugin.readEnabled() && MatchesSelector(plugin.info.subscriptionMasks, event.flags, selector)) {
            core.handlerThreads.ReserveThread();
            everyOne = StartHandlerThread(core.handlerThreads, plugin, event) && everyOne;
        }
    });
    return everyOne;
}

}  // namespace

int BroadcastEvent(dvrcore& core, const _EventParmsIn& event)
{
    HandlerThreads& handlers = core.handlerThreads;
    if (!handlers.BeginBroadcast(event.tag))
        return kEventRefused;
    const bool everyOne = StartMatchingThreads(core, event);
    handlers.ThreadEnded();  // the walk's own count
    return everyOne ? kEventOk : kEventNoMemory;
}

void dvrcore::StopHandlerThreads() { handlerThreads.StopAndWait(); }
